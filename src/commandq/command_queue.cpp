// QenCommandQ: a bounded blocking FIFO of 64-byte Command records in a ring of fixed slots.
#include <stdlib.h>
#include <string.h>

#include "Qen_utils.h"
#include "platform/log.h"

namespace {

// All `capacity` slots hold records. A queue without a ring (its allocation failed) counts as
// full for ever, so that no put writes through the null ring; it is also for ever empty.
bool IsFull(const QenCommandQ& q) {
  if (q.commands == nullptr) return true;
  return (q.front == 0 && q.rear == q.capacity - 1) || (q.front != 0 && q.rear == q.front - 1);
}

}  // namespace

QenCommandQ::QenCommandQ(int slots)
    : rear(-1), front(-1), capacity(slots < 1 ? 1 : slots), commands(nullptr) {
  commands = static_cast<Command*>(malloc(static_cast<size_t>(capacity) * sizeof(Command)));
  if (commands == nullptr) capacity = 0;
  pthread_mutex_init(&mutex, nullptr);
  pthread_cond_init(&notFull, nullptr);
  pthread_cond_init(&notEmpty, nullptr);
}

QenCommandQ::~QenCommandQ() {
  pthread_mutex_destroy(&mutex);
  pthread_cond_destroy(&notEmpty);
  pthread_cond_destroy(&notFull);
  free(commands);
}

void QenCommandQ::enQueueCommand(Command command) {
  pthread_mutex_lock(&mutex);
  if (IsFull(*this)) {
    QEN_LOG("Q full .. waiting");
    do {
      pthread_cond_wait(&notFull, &mutex);
    } while (IsFull(*this));
  }
  if (front == -1) {
    front = 0;
    rear = 0;
  } else if (rear == capacity - 1) {
    rear = 0;
  } else {
    ++rear;
  }
  memcpy(&commands[rear], &command, sizeof(Command));
  pthread_cond_signal(&notEmpty);
  pthread_mutex_unlock(&mutex);
}

Command QenCommandQ::deQueueCommand() {
  pthread_mutex_lock(&mutex);
  if (front == -1) {
    QEN_LOG("Q empty .. waiting");
    do {
      pthread_cond_wait(&notEmpty, &mutex);
    } while (front == -1);
  }
  Command command;
  memcpy(&command, &commands[front], sizeof(Command));
  if (front == rear) {
    front = -1;
    rear = -1;
  } else if (front == capacity - 1) {
    front = 0;
  } else {
    ++front;
  }
  pthread_cond_signal(&notFull);
  pthread_mutex_unlock(&mutex);
  return command;
}

void QenCommandQ::FreedeQueuedCommand(Command command) {
  if (command.pPayload2 != nullptr) free(command.pPayload2);
  // A record may name one block in both fields; it is released once.
  if (command.pPayload1 != nullptr && command.pPayload1 != command.pPayload2) {
    free(command.pPayload1);
  }
}

// The open-descriptor registry driven by random sequences of registrations, drops by path, drops
// of the whole list and walks, against a model list. After every step the caller-visible list
// must equal the model node for node (descriptor, path cut to 4,096 characters with the rest of
// its buffer zero, hash of the whole path, the caller's block byte for byte, order), and a
// registration must log one duplicate line per earlier node of the same non-zero hash. Every
// input ends with the list dropped, so LeakSanitizer sees any node that was not released.
#include <android/log.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "Qen_utils.h"

namespace {

constexpr size_t kPathMax = QEN_PATH_MAX;
constexpr size_t kInfoSize = QEN_FD_NODE_INFO_SIZE;
constexpr size_t kLogLineMax = 1023;  // liblog formats a message into 1,024 bytes
constexpr int kMaxSteps = 256;

// The driver and the model carry no coverage counters: the search is steered by the library's
// own branches, and counting every compare of the model's walks would only slow it down.
#define QEN_NO_COVERAGE __attribute__((no_sanitize("coverage")))

struct ModelNode {
  int32_t fd;
  std::string path;  // whole, as given
  uint32_t hash;     // ReferenceHash(path)
  uint8_t seed;      // the caller's block is Pattern(seed)
};

std::vector<std::string>* g_log = nullptr;

void CaptureLog(const struct __android_logger_data* /*data*/, const char* message) {
  if (g_log != nullptr) g_log->push_back(message);
}

QEN_NO_COVERAGE uint32_t ReferenceHash(const std::string& s) {
  uint32_t h = 0;
  for (const char ch : s) {
    h = (h << 4) + static_cast<unsigned char>(ch);
    const uint32_t top = h & 0xF0000000u;
    h ^= top >> 24;
    h &= ~top;
  }
  auto rotr = [](uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); };
  h += ~(h << 9);
  h ^= rotr(h, 14);
  h += h << 4;
  h ^= rotr(h, 10);
  return h;
}

QEN_NO_COVERAGE void Pattern(uint8_t seed, unsigned char* block) {
  for (size_t i = 0; i < kInfoSize; ++i) block[i] = static_cast<unsigned char>(seed + i * 131);
}

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "registry fuzzer: %s\n", what);
  abort();
}

// Paths that matter: the empty one (hash 0), two short ones with one hash ("ab" and "bR"), a
// path and its twin with a final '/', and long paths that are cut on registration (two share
// their first 4,096 characters).
std::string PickPath(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
      return "";
    case 1:
      return "ab";
    case 2:
      return "bR";
    case 3:
      return "/mnt/media_rw/1234-ABCD";
    case 4:
      return "/mnt/media_rw/1234-ABCD/";
    case 5:
      return std::string(kPathMax, 'p');
    case 6:
      return std::string(kPathMax, 'p') + std::string(904, 'a');
    case 7:
      return std::string(kPathMax, 'p') + std::string(904, 'b');
    default: {
      const std::string text = in.ConsumeRandomLengthString(kPathMax + 64);
      return text.substr(0, strlen(text.c_str()));  // what the registry sees of it
    }
  }
}

// Every field of one node.
QEN_NO_COVERAGE void CheckNode(const Qen_UtilsFdNode* node, const ModelNode& m) {
  if (node->fd != m.fd) Fail("descriptor differs");
  const size_t kept = m.path.size() < kPathMax ? m.path.size() : kPathMax;
  if (memcmp(node->path, m.path.data(), kept) != 0) Fail("stored path differs");
  for (size_t i = kept; i < sizeof(node->path); ++i) {
    if (node->path[i] != '\0') Fail("path buffer not zero after the path");
  }
  if (node->pathHash != m.hash) Fail("pathHash is not hash of the whole path");
  unsigned char block[kInfoSize];
  Pattern(m.seed, block);
  if (memcmp(node->info, block, kInfoSize) != 0) Fail("caller's block differs");
}

// The list against the model: order, length, descriptors and hashes after every step; all of
// every node when `whole` (a node is checked whole once, when it is registered, and the
// registry touches no node's content after that).
QEN_NO_COVERAGE void CheckList(const Qen_UtilsFdNode* head, const std::vector<ModelNode>& model,
                               bool whole) {
  const Qen_UtilsFdNode* node = head;
  for (const ModelNode& m : model) {
    if (node == nullptr) Fail("list shorter than the model");
    if (whole) CheckNode(node, m);
    if (node->fd != m.fd || node->pathHash != m.hash) Fail("list differs from the model");
    node = node->next;
  }
  if (node != nullptr) Fail("list longer than the model");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  g_log = new std::vector<std::string>();
  __android_log_set_logger(CaptureLog);
  if (ReferenceHash("ab") != ReferenceHash("bR")) Fail("the colliding pair does not collide");
  return 0;
}

extern "C" QEN_NO_COVERAGE int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Qen_UtilsFdNode* head = nullptr;
  std::vector<ModelNode> model;
  unsigned char block[kInfoSize];
  for (int step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
      case 1:
      case 2:
      case 3: {
        ModelNode m;
        m.fd = in.ConsumeIntegral<int32_t>();
        m.seed = in.ConsumeIntegral<uint8_t>();
        m.path = PickPath(in);
        m.hash = ReferenceHash(m.path);
        const uint32_t h = m.hash;
        std::vector<std::string> expected;
        for (const ModelNode& earlier : model) {
          if (h != 0 && earlier.hash == h) {
            expected.push_back("Duplicate  = " + earlier.path.substr(0, kPathMax) +
                               ", path = " + m.path);
          }
        }
        Pattern(m.seed, block);
        g_log->clear();
        Qen_UtilsAdd_toFdList(&head, m.fd, m.path.c_str(), block);
        if (g_log->size() != expected.size()) Fail("wrong number of duplicate lines");
        for (size_t i = 0; i < expected.size(); ++i) {
          const std::string& got = (*g_log)[i];
          if (got != expected[i] && got != expected[i].substr(0, kLogLineMax)) {
            Fail("duplicate line differs");
          }
        }
        model.push_back(m);
        const Qen_UtilsFdNode* tail = head;
        while (tail != nullptr && tail->next != nullptr) tail = tail->next;
        if (tail == nullptr) Fail("registered node missing");
        CheckNode(tail, m);
        break;
      }
      case 4:
      case 5: {
        const std::string path = PickPath(in);
        const uint32_t h = ReferenceHash(path);
        std::vector<ModelNode> kept;
        for (const ModelNode& m : model) {
          if (m.hash != h) kept.push_back(m);
        }
        model.swap(kept);
        g_log->clear();
        Qen_UtilsRemove_MountPath(&head, path.c_str());
        if (!g_log->empty()) Fail("dropping a path logged");
        break;
      }
      case 6:
        g_log->clear();
        Qen_UtilsClose_allOpenFds(&head);
        if (!g_log->empty()) Fail("dropping the list logged");
        if (head != nullptr) Fail("head not cleared after dropping the list");
        model.clear();
        break;
      default:
        Qen_UtilsPrint_allOpenFds(head);
        break;
    }
    CheckList(head, model, false);
  }
  CheckList(head, model, true);
  Qen_UtilsClose_allOpenFds(&head);
  return 0;
}

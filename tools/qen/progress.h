// The copy's progress bar as text: bytes done and in all, percent, rate and time left, laid out
// in fields of fixed width so that one frame covers exactly the last. Pure: the caller supplies
// the clock readings and the terminal's width (qen_tool_units_test drives it directly).
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "human_readable.h"  // HumanBytes, HoursMinutesSeconds
#include "status_fields.h"   // StatusField, FitFields

namespace qen_tool {

class ProgressMeter {
 public:
  // A rate is only told once the samples it rests on span this long: the first samples of a
  // copy cover a few chunks in a few microseconds and would give absurd figures.
  static constexpr double kMinSpan = 0.5;
  // The rate is taken over the last seconds only, so that it follows a volume that slows down.
  static constexpr double kWindow = 5.0;
  static constexpr int kMaxBar = 40;

  explicit ProgressMeter(uint64_t total) : total_(total) {}

  // `done` bytes had arrived `seconds` after the copy began.
  void Sample(double seconds, uint64_t done) {
    if (done < done_) done = done_;  // the destination never shrinks while the copy runs
    done_ = done;
    samples_.emplace_back(seconds, done);
    while (samples_.size() > 2 && seconds - samples_[1].first >= kWindow) samples_.pop_front();
  }

  uint64_t done() const { return done_; }

  // Bytes a second over the window; negative while the window is shorter than kMinSpan.
  double Rate() const {
    if (samples_.size() < 2) return -1;
    double span = samples_.back().first - samples_.front().first;
    if (span < kMinSpan) return -1;
    return static_cast<double>(samples_.back().second - samples_.front().second) / span;
  }

  // Seconds left at the current rate; negative when unknown.
  double SecondsLeft() const {
    double rate = Rate();
    if (rate <= 0) return -1;
    return done_ >= total_ ? 0 : static_cast<double>(total_ - done_) / rate;
  }

  // The frame while the copy runs; `note` ("cancelling") is a field of its own after the others.
  std::string Line(int columns, const std::string& note = "") const {
    double rate = Rate();
    double left = SecondsLeft();
    return Frame(columns, done_, rate >= 0 ? HumanBytes(rate) + "/s" : "-- B/s",
                 "ETA " + (left >= 0 ? HoursMinutesSeconds(left) : std::string("-:--:--")), note);
  }

  // The last frame of a complete copy of `done` bytes that took `seconds`: 100%, the average
  // rate, the time taken.
  std::string FinalLine(int columns, double seconds, uint64_t done) {
    if (done > total_) total_ = done;
    done_ = total_;
    std::string rate = seconds > 0 ? HumanBytes(static_cast<double>(done) / seconds) + "/s"
                                   : std::string("-- B/s");
    return Frame(columns, total_, rate, "in " + HoursMinutesSeconds(seconds), "");
  }

 private:
  // "[#######>      ]  45%    1.2 GiB / 2.6 GiB   850.3 MiB/s   ETA 0:00:02": every field has a
  // fixed width, so which fields fit, and the bar's width, depend on the terminal alone. A
  // narrow terminal loses the bar first, then the rate, the time, a note, the bytes; the percent
  // goes last.
  std::string Frame(int columns, uint64_t done, const std::string& rate, const std::string& time,
                    const std::string& note) const {
    int percent = 100;
    if (total_ > 0 && done < total_) {
      percent = static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total_));
      if (percent > 99) percent = 99;  // 100% is for a copy that is complete
    }
    char text[160];
    std::vector<StatusField> fields;
    snprintf(text, sizeof(text), " %3d%%", percent);
    fields.push_back({text, 5});
    snprintf(text, sizeof(text), "  %10s / %s", HumanBytes(static_cast<double>(done)).c_str(),
             HumanBytes(static_cast<double>(total_)).c_str());
    fields.push_back({text, 4});
    snprintf(text, sizeof(text), "  %12s", rate.c_str());
    fields.push_back({text, 1});
    snprintf(text, sizeof(text), "  %12s", time.c_str());
    fields.push_back({text, 2});
    if (!note.empty()) fields.push_back({"  " + note, 3});
    std::string numbers = FitFields(columns, fields);
    int room = columns - 1 - static_cast<int>(numbers.size());
    int width = room - 2 < kMaxBar ? room - 2 : kMaxBar;
    std::string line;
    if (width >= 5) {
      int filled = static_cast<int>(static_cast<double>(width) * percent / 100.0);
      line = "[" + std::string(filled, '#');
      if (filled < width) line += ">" + std::string(width - filled - 1, ' ');
      line += "]";
    }
    return line + numbers;
  }

  uint64_t total_;
  uint64_t done_ = 0;
  std::deque<std::pair<double, uint64_t>> samples_;
};

}  // namespace qen_tool

// Results of the host's steps. The fault kinds are the command line's exit codes.
#pragma once

#include <string>
#include <utility>

namespace vuro {

enum class Fault {
  kNone = 0,
  kUsage = 1,   // the command line asked for something impossible
  kInput = 2,   // the input is bad or unsupported
  kOutput = 3,  // output could not be written
  kDamage = 4,  // decoded, but the input was damaged (not a Status fault: a run's outcome)
  kBusy = 5,    // no instance could be had: every slot in use, or the module's lock held
};

struct Status {
  Fault fault = Fault::kNone;
  std::string message;

  bool ok() const { return fault == Fault::kNone; }
  static Status Ok() { return {}; }
  static Status Usage(std::string m) { return {Fault::kUsage, std::move(m)}; }
  static Status Input(std::string m) { return {Fault::kInput, std::move(m)}; }
  static Status Output(std::string m) { return {Fault::kOutput, std::move(m)}; }
  static Status Busy(std::string m) { return {Fault::kBusy, std::move(m)}; }
};

}  // namespace vuro

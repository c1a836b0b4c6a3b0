#include "shutter.h"

#include <utility>

namespace emu {

Shutter::Shutter(const EventQueue& clock, std::string name) : clock_(clock), name_(std::move(name)) {}

void Shutter::chip_drive_changed(PinDrive drive) {
  if (drive == drive_) return;
  drive_ = drive;
  history_.push_back({clock_.now(), drive});
  if (history_.size() > kHistoryLimit) history_.pop_front();
}

}  // namespace emu

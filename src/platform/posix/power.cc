#include "platform/power.h"

namespace platform {

// Nothing to hold: Linux tells a plain process nothing of a resume (see power.h for what covers it).
struct ResumeNotifications::State {};

core::Result<ResumeNotifications> ResumeNotifications::subscribe(std::function<void()>) {
  return ResumeNotifications(nullptr);
}

ResumeNotifications::ResumeNotifications(std::unique_ptr<State> state) : state_(std::move(state)) {}
ResumeNotifications::ResumeNotifications(ResumeNotifications&&) noexcept = default;
ResumeNotifications& ResumeNotifications::operator=(ResumeNotifications&&) noexcept = default;
ResumeNotifications::~ResumeNotifications() = default;

}  // namespace platform

// Records what control bodies hand to mesh sync, in place of the tasks that
// sync would start.
#pragma once

#include <mutex>
#include <vector>

#include "morvane/agent/control/peer_notices.h"

namespace morvane::agent::testing {

class RecordingPeerTasks final : public PeerTasks {
 public:
  void pair_back(const AgentStore&, PairBackTask task) override {
    std::lock_guard lock(mutex_);
    pair_backs_.push_back(std::move(task));
  }
  void check_peer_addresses(const AgentStore&, PeerAddressCheck check) override {
    std::lock_guard lock(mutex_);
    address_checks_.push_back(std::move(check));
  }
  std::vector<PairBackTask> pair_backs() {
    std::lock_guard lock(mutex_);
    return pair_backs_;
  }
  std::vector<PeerAddressCheck> address_checks() {
    std::lock_guard lock(mutex_);
    return address_checks_;
  }

 private:
  std::mutex mutex_;
  std::vector<PairBackTask> pair_backs_;
  std::vector<PeerAddressCheck> address_checks_;
};

}  // namespace morvane::agent::testing

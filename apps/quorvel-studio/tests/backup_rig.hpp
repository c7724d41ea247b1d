#pragma once
// Test support for the backup commands: a session thread scripted behind the real `Session` of
// the command rig, which answers GetRack with a given rack and ReplaceRack as told (accept, fail,
// stall or end), and records the racks it was handed.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "commands_rig.hpp"

namespace quorvel::studio::testing {

class ScriptedSession {
 public:
  enum class Mode { Answer, Error, Stall };

  explicit ScriptedSession(CommandRig& rig) : rx_(std::move(rig.session_rx)) {
    thread_ = std::thread([this] { run(); });
  }
  ScriptedSession(const ScriptedSession&) = delete;
  ScriptedSession& operator=(const ScriptedSession&) = delete;
  ~ScriptedSession() { end(); }

  // The session thread ends: its queue closes and pending replies are dropped.
  void end() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    rx_ = base::Receiver<SessionCommand>();
  }

  void set_mode(Mode m) {
    std::lock_guard lock(mutex_);
    mode_ = m;
  }
  void set_rack(StudioRack r) {
    std::lock_guard lock(mutex_);
    rack_ = std::move(r);
  }
  std::vector<StudioRack> replaced() {
    std::lock_guard lock(mutex_);
    return replaced_;
  }
  int rack_requests() const { return rack_requests_; }

  static constexpr const char* error_text = "the audio graph could not be built again";

 private:
  void run() {
    while (!stop_) {
      auto c = rx_.recv_timeout(std::chrono::milliseconds(5));
      if (!c) {
        if (c.error() == base::RecvError::Closed) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      if (auto* get = std::get_if<SessionCommand::GetRack>(&c->value)) {
        ++rack_requests_;
        if (mode_ == Mode::Stall) {
          stalled_.push_back(std::move(*c));
        } else {
          get->reply.send(rack_);
        }
      } else if (auto* rep = std::get_if<SessionCommand::ReplaceRack>(&c->value)) {
        if (mode_ == Mode::Stall) {
          stalled_.push_back(std::move(*c));
        } else {
          replaced_.push_back(rep->rack);
          if (mode_ == Mode::Error) {
            rep->reply.send(std::unexpected(std::string(error_text)));
          } else {
            rep->reply.send(SessionOutcome{});
          }
        }
      }
    }
  }

  base::Receiver<SessionCommand> rx_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Mode mode_ = Mode::Answer;
  StudioRack rack_;
  std::vector<StudioRack> replaced_;
  std::vector<SessionCommand> stalled_;  // held unanswered
  std::atomic<int> rack_requests_{0};
};

// Runs the rig's queued command tasks and their blocking jobs on a thread of their own; when
// `advance` is set, moves the fake clock by it once a wait sleeps on it. The call's answer.
inline shell::InvokeResult run_call(CommandRig& rig, const CommandRig::Call& call,
                                    std::chrono::seconds advance = std::chrono::seconds(0)) {
  EXPECT_TRUE(call.handled);
  std::thread t([&] { rig.run_tasks(); });
  if (advance.count() > 0) {
    EXPECT_TRUE(rig.clock.wait_for_sleepers(1));
    rig.clock.advance(advance);
  }
  t.join();
  return call.slot->wait();
}

}  // namespace quorvel::studio::testing

#pragma once
// What a later start and the running instance say to each other, whatever carries it (a Unix
// socket on Linux, a named pipe on Windows):
//
//   later start -> "QSI1", u32 count, count × (u32 length, bytes), u32 length, working folder
//   instance    -> 'K' (the message was read whole)
//   later start -> 'K' (it got the answer and will report success)
//
// Numbers are little-endian. The instance acts on a message only after the second 'K', so a start
// that gave up waiting (and reports failure) has changed nothing.
#include "quorvel/studio/shell/single_instance.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::studio::shell::instance_protocol {

using Deadline = std::chrono::steady_clock::time_point;

// How long the running instance gives one connection for the whole exchange.
inline constexpr auto connection_deadline = std::chrono::seconds(2);

// One connection. Each call moves all `n` bytes or fails; it never waits past `deadline` (nor,
// on the instance's side, past the guard's stop).
class Stream {
 public:
  virtual ~Stream() = default;
  virtual bool read(void* buf, std::size_t n, Deadline deadline) = 0;
  virtual bool write(const void* buf, std::size_t n, Deadline deadline) = 0;
};

std::string encode(const InstanceMessage& message);
// Reads one message; none when it is malformed, too large or unfinished.
std::optional<InstanceMessage> decode(Stream& stream, Deadline deadline);

// The running instance's side of one exchange: the message once the later start confirmed it
// (a dropped exchange is logged). `peer_ok`, when given, is asked once the message was read and
// before it is answered (where the peer can be told only after it wrote).
std::optional<InstanceMessage> receive(Stream& stream, Deadline deadline,
                                       const std::function<bool()>& peer_ok = {});
// The later start's side: true when the running instance took the message.
bool send(Stream& stream, const InstanceMessage& message, Deadline deadline);

// The connections the running instance is serving, each on a thread of its own, so that one that
// says nothing (or says it slowly) holds up no other.
class Connections {
 public:
  Connections() = default;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections() { join_all(); }

  // Runs `serve` on a new thread; false (logged, nothing runs) when too many are still being
  // served or no thread could be made.
  bool start(std::move_only_function<void()> serve);
  // Waits for every connection's thread (each ends by its deadline or the guard's stop).
  void join_all();

 private:
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the threads that have ended. Under mutex_.
  void reap();

  static constexpr std::size_t max_connections = 32;
  std::mutex mutex_;
  std::vector<Connection> connections_;
};

}  // namespace quorvel::studio::shell::instance_protocol

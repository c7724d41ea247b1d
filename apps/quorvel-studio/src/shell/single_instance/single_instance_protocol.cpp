/*
 * Turns a start's arguments and working folder into length-prefixed bytes and back, and runs both
 * ends of the exchange over an abstract Stream. send() encodes, writes and waits for the answer;
 * receive() decodes, lets the caller check the peer, answers and waits for the confirmation, all
 * against one deadline. Connections runs the work it is given on threads kept in a list under its
 * mutex, and clears out ended ones when the next is started.
 */
#include "single_instance_protocol.hpp"

#include "quorvel/base/log.hpp"

#include <cstdint>
#include <cstring>

namespace quorvel::studio::shell::instance_protocol {
namespace {

constexpr std::string_view log_target = "quorvel_studio::shell";
constexpr char magic[4] = {'Q', 'S', 'I', '1'};
constexpr std::uint32_t max_items = 4096;
constexpr std::uint32_t max_item = 64 * 1024;
constexpr std::size_t max_total = 1024 * 1024;
constexpr char ack = 'K';

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string encode(const InstanceMessage& m) {
  std::string out(magic, sizeof magic);
  put_u32(out, static_cast<std::uint32_t>(m.args.size()));
  for (const std::string& a : m.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<std::uint32_t>(m.cwd.size()));
  out += m.cwd;
  return out;
}

std::optional<InstanceMessage> decode(Stream& stream, Deadline deadline) {
  char head[4];
  if (!stream.read(head, 4, deadline) || std::memcmp(head, magic, 4) != 0) return std::nullopt;
  auto u32 = [&]() -> std::optional<std::uint32_t> {
    unsigned char b[4];
    if (!stream.read(b, 4, deadline)) return std::nullopt;
    // Each byte is widened before the shift: as a plain int, a top byte of 0x80 or more would
    // reach the sign bit.
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
  };
  std::size_t total = 0;
  auto text = [&]() -> std::optional<std::string> {
    auto n = u32();
    // Checked before the string is allocated. total covers arguments and folder together: sixteen
    // items of 65536 bytes fill it, and then only empty ones pass.
    if (!n || *n > max_item || total + *n > max_total) return std::nullopt;
    total += *n;
    std::string s(*n, '\0');
    if (*n > 0 && !stream.read(s.data(), *n, deadline)) return std::nullopt;
    return s;
  };
  auto count = u32();
  if (!count || *count > max_items) return std::nullopt;
  InstanceMessage m;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto a = text();
    if (!a) return std::nullopt;
    m.args.push_back(std::move(*a));
  }
  auto cwd = text();
  if (!cwd) return std::nullopt;
  m.cwd = std::move(*cwd);
  return m;
}

std::optional<InstanceMessage> receive(Stream& stream, Deadline deadline,
                                       const std::function<bool()>& peer_ok) {
  auto message = decode(stream, deadline);
  if (!message) {
    base::log::warn(log_target, "malformed or unfinished message from a second start dropped");
    return std::nullopt;
  }
  if (peer_ok && !peer_ok()) {
    base::log::warn(log_target, "second start from another user refused");
    return std::nullopt;
  }
  char confirmed = 0;
  if (!stream.write(&ack, 1, deadline) || !stream.read(&confirmed, 1, deadline) ||
      confirmed != ack) {
    base::log::warn(log_target, "a second start gave up before its message was taken");
    return std::nullopt;
  }
  return message;
}

bool send(Stream& stream, const InstanceMessage& message, Deadline deadline) {
  const std::string bytes = encode(message);
  char answer = 0;
  return stream.write(bytes.data(), bytes.size(), deadline) && stream.read(&answer, 1, deadline) &&
         answer == ack && stream.write(&ack, 1, deadline);
}

bool Connections::start(std::move_only_function<void()> serve) {
  std::lock_guard lock(mutex_);
  // Ended threads leave the list first, so they do not count towards the limit.
  reap();
  if (connections_.size() >= max_connections) {
    base::log::warn(log_target, "second start dropped: {} others are still being served",
                    max_connections);
    return false;
  }
  // Shared by the thread and its list entry, since the entry may move within the vector while the
  // thread runs.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([done, serve = std::move(serve)]() mutable {
      serve();
      done->store(true);
    });
    connections_.push_back(Connection{std::move(t), std::move(done)});
  } catch (...) {
    // No thread: the connection is closed unanswered.
    return false;
  }
  return true;
}

void Connections::join_all() {
  // Taken out under the lock but joined outside it. A connection started after the swap is not
  // waited for, so the caller must stop accepting first.
  std::vector<Connection> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(connections_);
  }
  for (Connection& c : left) c.thread.join();
}

void Connections::reap() {
  std::erase_if(connections_, [](Connection& c) {
    if (!c.done->load()) return false;
    // Erasing overwrites or destroys the entry, which would terminate the program if its thread
    // were not joined.
    c.thread.join();
    return true;
  });
}

}  // namespace quorvel::studio::shell::instance_protocol

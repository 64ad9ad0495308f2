#include "forwarder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace bcsp_bridge {

std::string DescribeStats(const std::string& name, const DirectionStats& s) {
  return name + ": " + std::to_string(s.packets) + " packets, " + std::to_string(s.bytes) +
         " bytes, " + std::to_string(s.refused) + " refused, " + std::to_string(s.dropped) +
         " dropped";
}

void PacketWriter::Start() {
  std::lock_guard<std::mutex> guard(lock_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread(&PacketWriter::Main, this);
}

void PacketWriter::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    generation_++;
    changed_.notify_all();
  }
  // Joined without the lock, because Main has to take it again before it can see stopping_ and
  // return.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t i = 0; i < queue_.size(); ++i)
    counter_.Dropped();
  queue_.clear();
}

void PacketWriter::Attach(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  struct stat st {};
  const bool socket = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  std::lock_guard<std::mutex> guard(lock_);
  fd_ = fd;
  socket_ = socket;
  failed_.store(false);
  generation_++;
  changed_.notify_all();
}

void PacketWriter::Detach() {
  std::unique_lock<std::mutex> guard(lock_);
  fd_ = -1;
  generation_++;  // a write in progress gives up at its next wait
  changed_.notify_all();
  // The packet being written is already out of the queue, so an empty queue would not prove the
  // descriptor unused; writing_ does.
  changed_.wait(guard, [this] { return !writing_; });
  for (size_t i = 0; i < queue_.size(); ++i)
    counter_.Dropped();
  queue_.clear();
}

bool PacketWriter::Push(const uint8_t* bytes, size_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0 || stopping_ || queue_.size() >= maxQueued_) {
    counter_.Dropped();
    return false;
  }
  queue_.emplace_back(bytes, bytes + count);
  changed_.notify_all();
  return true;
}

void PacketWriter::Main() {
  std::unique_lock<std::mutex> guard(lock_);
  while (true) {
    changed_.wait(guard, [this] { return stopping_ || (fd_ >= 0 && !queue_.empty()); });
    if (stopping_) return;
    std::vector<uint8_t> packet = std::move(queue_.front());
    queue_.pop_front();
    const int fd = fd_;
    const bool socket = socket_;
    const uint64_t generation = generation_.load();
    writing_ = true;
    guard.unlock();
    const bool ok = WriteAll(fd, socket, generation, packet);
    guard.lock();
    writing_ = false;
    changed_.notify_all();
    if (ok) {
      counter_.Forwarded(packet.size());
    } else {
      counter_.Dropped();
    }
  }
}

bool PacketWriter::WriteAll(int fd, bool socket, uint64_t generation,
                            const std::vector<uint8_t>& packet) {
  size_t done = 0;
  while (done < packet.size()) {
    if (generation_.load() != generation) return false;
    const uint8_t* from = packet.data() + done;
    const size_t left = packet.size() - done;
    ssize_t n = socket ? send(fd, from, left, MSG_NOSIGNAL) : write(fd, from, left);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // Short waits, so a Detach or Stop is never held up for long.
      pollfd out{fd, POLLOUT, 0};
      poll(&out, 1, 20);
      continue;
    }
    failed_.store(true);
    return false;
  }
  return true;
}

}  // namespace bcsp_bridge

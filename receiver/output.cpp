#include "receiver/output.h"

#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/system.h"

namespace receiver {

using platform::Error;
using platform::kOwnMapping;
using platform::WriteAll;

OutputQueue::OutputQueue(int fd)
    : OutputQueue([fd](std::string_view text) { return WriteAll(fd, text); }, OnFailure::kStop,
                  fd) {}

OutputQueue::OutputQueue(Sink write, OnFailure on_failure)
    : OutputQueue(std::move(write), on_failure, -1) {}

// The descriptor is set before the writer starts, which reads it.
OutputQueue::OutputQueue(Sink write, OnFailure on_failure, int fd)
    : write_(std::move(write)),
      on_failure_(on_failure),
      fd_(fd),
      at_once_(fd >= 0),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      writer_([this] { Run(); }) {
  // The thread's start is awaited, so that it never begins on a loaded machine only once the
  // server has taken every descriptor (a sanitizer's checks at a thread's start need one).
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return started_; });
}

OutputQueue::~OutputQueue() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  ready_.notify_one();
  writer_.join();
}

void OutputQueue::Push(std::string text, std::uint64_t token) {
  if (text.empty()) {
    if (token != 0) {
      {
        const std::lock_guard lock(mutex_);
        written_.push_back(token);
      }
      Wake();
    }
    return;
  }
  pending_.fetch_add(text.size());
  held_.fetch_add(AllocatedSize(text));
  reports_.fetch_add(1);
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    unkicked_ += text.size();
    queue_.push_back({std::move(text), token});
    // Small texts wait for the round's Kick; a big one, or many, go to the writer now, so that
    // the output flows while the round goes on.
    constexpr std::size_t kKickAt = 64 << 10;
    wake = idle_ && unkicked_ >= kKickAt;
    if (wake) unkicked_ = 0;
  }
  if (wake) ready_.notify_one();
}

std::vector<std::uint64_t> OutputQueue::TakeWritten() {
  std::vector<std::uint64_t> taken;
  const std::lock_guard lock(mutex_);
  taken.swap(written_);
  return taken;
}

void OutputQueue::Kick() {
  std::vector<Item> now;
  {
    const std::lock_guard lock(mutex_);
    unkicked_ = 0;
    // A writer busy with texts before these takes them without being woken.
    if (!idle_ || queue_.empty()) return;
    // An idle writer's texts are tried here first, as far as the descriptor takes them without
    // waiting: handing them over costs two switches between the threads, more than the write.
    std::size_t size = 0;
    while (at_once_ && !queue_.empty() && now.size() < platform::kMaxPieces &&
           size + queue_.front().text.size() <= kAtOnce) {
      size += queue_.front().text.size();
      now.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  if (!now.empty()) {
    const std::size_t left = WriteAtOnce(now);
    if (left == now.size()) {
      if (wake_wanted_.exchange(false)) Wake();
      return;
    }
    const std::lock_guard lock(mutex_);
    for (std::size_t i = now.size(); i-- > left;) queue_.push_front(std::move(now[i]));
  }
  ready_.notify_one();
}

// Writes what the descriptor takes of `items` at once, and counts what went; the index of the
// first not written whole, whose written start it erases. The rest is the writer's.
std::size_t OutputQueue::WriteAtOnce(std::vector<Item>& items) {
  iovec pieces[platform::kMaxPieces];
  for (std::size_t i = 0; i < items.size(); ++i) {
    pieces[i] = {items[i].text.data(), items[i].text.size()};
  }
  const ssize_t n = pwritev2(fd_, pieces, static_cast<int>(items.size()), -1, RWF_NOWAIT);
  if (n < 0) {
    // Where the descriptor cannot say that it would wait, the writer alone writes from now on;
    // any other failure the writer meets again, and says.
    if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) at_once_ = false;
    return 0;
  }
  auto went = static_cast<std::size_t>(n);
  std::size_t whole = 0;
  while (whole < items.size() && went >= items[whole].text.size())
    went -= items[whole++].text.size();
  Written(items.data(), whole, true);
  if (went > 0) {
    // The start of the next went: it counts as written, and the writer writes the rest.
    items[whole].text.erase(0, went);
    bytes_written_.fetch_add(went);
    pending_.fetch_sub(went);
  }
  return whole;
}

void OutputQueue::Wake() {
  const std::uint64_t one = 1;
  while (write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void OutputQueue::Acknowledge() {
  std::uint64_t count = 0;
  while (read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

Error OutputQueue::Failed() const {
  const std::lock_guard lock(mutex_);
  return error_;
}

void OutputQueue::Run() {
  std::unique_lock lock(mutex_);
  started_ = true;
  ready_.notify_all();
  std::vector<Item> batch;
  std::vector<std::string_view> pieces;
  for (;;) {
    idle_ = true;
    ready_.wait(lock, [this] { return !queue_.empty() || closing_; });
    idle_ = false;
    if (queue_.empty()) return;
    // What is queued, up to a size whose writing leaves the server waiting for room briefly: a
    // descriptor takes it in one call.
    constexpr std::size_t kBatch = 256 << 10;
    std::size_t size = 0;
    while (!queue_.empty() && (batch.empty() || size + queue_.front().text.size() <= kBatch) &&
           batch.size() < platform::kMaxPieces) {
      size += queue_.front().text.size();
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    Error err;
    std::size_t done = 0;
    if (fd_ >= 0) {
      pieces.clear();
      for (const Item& item : batch) pieces.push_back(item.text);
      err = platform::WriteAllPieces(fd_, pieces);
      done = err ? 0 : batch.size();
    } else {
      for (; done < batch.size(); ++done) {
        err = write_(batch[done].text);
        if (err && on_failure_ == OnFailure::kRetry) {
          lock.lock();
          WriteRetrying(batch[done].text, lock, err);
          lock.unlock();
        }
        if (err) break;
        Written(&batch[done], 1, true);
      }
    }
    if (fd_ >= 0) {
      Written(batch.data(), batch.size(), !err);
    } else if (done < batch.size()) {
      Written(batch.data() + done, batch.size() - done, false);
    }
    batch.clear();
    lock.lock();
    if (err) error_ = std::move(err);
    if (error_ || wake_wanted_.exchange(false)) Wake();
    if (error_) return;
  }
}

// A text not `taken` (the write failed) keeps its token: what it tells of is not let go.
void OutputQueue::Written(const Item* items, std::size_t count, bool taken) {
  bool tokens = false;
  if (taken) {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) {
      if (items[i].token == 0) continue;
      written_.push_back(items[i].token);
      tokens = true;
    }
  }
  if (tokens) Wake();
  for (std::size_t i = 0; i < count; ++i) {
    if (taken) bytes_written_.fetch_add(items[i].text.size());
    pending_.fetch_sub(items[i].text.size());
    held_.fetch_sub(AllocatedSize(items[i].text));
  }
  reports_.fetch_sub(count);
}

bool OutputQueue::WriteRetrying(const std::string& text, std::unique_lock<std::mutex>& lock,
                                Error& err) {
  constexpr auto kFirstWait = std::chrono::milliseconds(100);
  constexpr auto kLongestWait = std::chrono::seconds(5);
  (void)WriteAll(platform::kStderr,
                 "ostrelle-recv: " + err.text + "; holding the output back and trying again\n");
  long tries = 1;
  for (auto wait = std::chrono::milliseconds(kFirstWait); err;
       wait = std::min<std::chrono::milliseconds>(wait * 2, kLongestWait)) {
    if (ready_.wait_for(lock, wait, [this] { return closing_; })) return false;
    lock.unlock();
    err = write_(text);
    lock.lock();
    ++tries;
  }
  (void)WriteAll(platform::kStderr, "ostrelle-recv: the output takes texts again, after " +
                                        std::to_string(tries) + " tries\n");
  return true;
}

std::size_t AllocatedSize(const std::string& text) {
  constexpr std::size_t kInPlace = 15;  // what a string holds without allocating
  if (text.capacity() <= kInPlace) return 0;
  const std::size_t block = text.capacity() + 1 + 2 * sizeof(std::size_t);
  if (block >= kOwnMapping) return (block + 4095) / 4096 * 4096;
  return (block + 15) / 16 * 16;
}

}  // namespace receiver

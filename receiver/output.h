// The output written by a thread of its own, so that a reader that pauses, a full pipe, a
// non-blocking descriptor or a slow journal never holds up the reading of connections; what a
// descriptor takes without waiting, the server's round writes itself. Each text goes out whole:
// to a descriptor, or to whatever sink writes it; and the wait for it all to be written at the
// end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/fd.h"

namespace receiver {

class OutputQueue {
 public:
  // Writes to `fd` from a thread started here, and returns once it runs. REQUIRES: the signals
  // the process waits for are already blocked, so that the thread inherits the mask.
  explicit OutputQueue(int fd);
  // Hands each text to `write`, which says why it failed, if it did. A sink that may refuse for
  // a while (a journal that restarts) is retried: the text stays queued, and counted, until it
  // is taken; one line on standard error says when that begins and when it ends.
  using Sink = std::function<platform::Error(std::string_view text)>;
  enum class OnFailure { kStop, kRetry };
  explicit OutputQueue(Sink write, OnFailure on_failure = OnFailure::kStop);
  // Waits for the writer to finish what is queued: call Drain first where that may not happen.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues `text` to be written whole after everything queued before it: at once when it and
  // those pushed before it since the last Kick make 64 KiB or more, else at the next Kick. Once
  // it is written, `token` (unless 0) is among what TakeWritten returns, and wake_fd readable.
  void Push(std::string text, std::uint64_t token = 0);
  // The tokens of the texts written since the last call, in the order written; each is among
  // them before Pending counts its text no more.
  std::vector<std::uint64_t> TakeWritten();
  // Hands what was pushed to the writer: once per round of the server's loop, not per text. An
  // idle writer's texts are first written here, as far as the descriptor takes them at once.
  void Kick();

  // Bytes queued or being written, and the texts they make.
  std::size_t Pending() const { return pending_.load(); }
  std::size_t PendingTexts() const { return reports_.load(); }
  // What those texts hold as the allocator counts them (AllocatedSize).
  std::size_t Held() const { return held_.load(); }
  // Bytes written so far: what a stop watches to tell a slow output from a stalled one.
  std::uint64_t Written() const { return bytes_written_.load(); }

  // Readable after the writer has failed, has written a text with a token, or has written what
  // it had when WakeWhenWritten was called: ask, then look at Pending or Held, then wait.
  // Acknowledge clears it.
  int wake_fd() const { return wake_.get(); }
  void WakeWhenWritten() { wake_wanted_.store(true); }
  void Acknowledge();

  // The write that failed, once one has; the writer then stops.
  platform::Error Failed() const;

 private:
  struct Item {
    std::string text;
    std::uint64_t token = 0;
  };
  OutputQueue(Sink write, OnFailure on_failure, int fd);
  void Run();
  // Counts `items` written (`taken`) or not, their tokens handed to TakeWritten first.
  void Written(const Item* items, std::size_t count, bool taken);
  std::size_t WriteAtOnce(std::vector<Item>& items);
  void Wake();
  // Writes `text` until it is taken, waiting longer after each refusal; false once closing.
  bool WriteRetrying(const std::string& text, std::unique_lock<std::mutex>& lock,
                     platform::Error& err);

  Sink write_;
  OnFailure on_failure_;
  int fd_;  // for a descriptor: what `write_` writes to, in batches; else -1
  // Whether Kick tries an idle writer's texts itself, up to kAtOnce bytes: while the descriptor
  // can say that a write would wait (RWF_NOWAIT), as pipes, sockets and /dev/null can.
  static constexpr std::size_t kAtOnce = 64 << 10;
  bool at_once_ = false;
  platform::Fd wake_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> queue_;
  std::vector<std::uint64_t> written_;  // tokens of texts written, not yet taken
  bool closing_ = false;
  bool idle_ = false;         // the writer waits for a text
  std::size_t unkicked_ = 0;  // bytes pushed since the writer was last woken
  std::atomic<bool> wake_wanted_ = false;
  platform::Error error_;
  std::atomic<std::size_t> pending_ = 0;
  std::atomic<std::size_t> reports_ = 0;  // texts queued or being written
  std::atomic<std::size_t> held_ = 0;
  std::atomic<std::uint64_t> bytes_written_ = 0;
  bool started_ = false;
  std::thread writer_;
};

// What the allocator holds for `text`: its capacity, terminator and block header, rounded as
// the allocator rounds (to pages for the blocks that MapLargeAllocations maps one by one);
// nothing for a short text kept inside the string itself.
std::size_t AllocatedSize(const std::string& text);

}  // namespace receiver

// The twelve compiled-in tokenizers, each built once per process on first
// use and kept for the life of the process. A failed build leaves its cell
// empty; the next call builds again. Nothing is built at load time.
//
// Every accessor returns a new shared handle to the one instance (convertible
// to ChatTokenizerHandle), or the Status of this call's failed build.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "core/alloc/allocator_table.h"
#include "core/status.h"
#include "tokenizers/deepseek_tokenizer.h"
#include "tokenizers/fixed_families.h"
#include "tokenizers/kimi_tokenizer.h"

namespace wkz::tokenizers {

StatusOr<std::shared_ptr<const KimiTokenizer>> kimi_k2_base_tokenizer();
StatusOr<std::shared_ptr<const KimiTokenizer>> kimi_k2_thinking_tokenizer();
StatusOr<std::shared_ptr<const KimiTokenizer>> kimi_k2_5_tokenizer();
StatusOr<std::shared_ptr<const DeepSeekTokenizer>> deepseek_v3_tokenizer();
StatusOr<std::shared_ptr<const DeepSeekTokenizer>> deepseek_r1_tokenizer();
StatusOr<std::shared_ptr<const DeepSeekTokenizer>> deepseek_v31_tokenizer();
StatusOr<std::shared_ptr<const DeepSeekTokenizer>> deepseek_v4_tokenizer();
StatusOr<std::shared_ptr<const DeepSeekTokenizer>> deepseek_v41_tokenizer();
StatusOr<std::shared_ptr<const Qwen3Tokenizer>> qwen3_tokenizer();
StatusOr<std::shared_ptr<const Qwen35Tokenizer>> qwen35_tokenizer();
StatusOr<std::shared_ptr<const GlmTokenizer>> glm_tokenizer();
StatusOr<std::shared_ptr<const Nemotron3Tokenizer>> nemotron3_tokenizer();

// One-time cell: INCOMPLETE -> RUNNING -> COMPLETE, or back to INCOMPLETE when
// the build fails. Waiting threads sleep until the running build ends.
// Usable as a function-local static (constant-initialised, nothing runs at
// load time). Also used by the Python layer for the o200k and harmony cells.
// Runs a blocking wait as it is (see BuiltinTokenizerCell::get).
struct RunDirectly {
  template <class F>
  void operator()(F&& f) const {
    f();
  }
};

template <class T>
class BuiltinTokenizerCell {
 public:
  constexpr BuiltinTokenizerCell() = default;

  // Builder: () -> StatusOr<T>. WaitRunner: runs the blocking wait it is
  // handed; a caller that holds a lock the builder may need (the Python
  // interpreter lock) releases it around the wait.
  template <class Builder, class WaitRunner = RunDirectly>
  StatusOr<std::shared_ptr<const T>> get(Builder&& builder, WaitRunner&& wait_runner = {}) {
    if (state_.load(std::memory_order_acquire) == kComplete) return value_;
    WKZ_RETURN_IF_ERROR(
        get_or_build_tokenizer(std::forward<Builder>(builder), std::forward<WaitRunner>(wait_runner)));
    return value_;
  }

  template <class Builder, class WaitRunner = RunDirectly>
  StatusOrVoid get_or_build_tokenizer(Builder&& builder, WaitRunner&& wait_runner = {}) {
    while (true) {
      int state = state_.load(std::memory_order_acquire);
      if (state == kComplete) return {};
      if (state == kIncomplete) {
        if (!state_.compare_exchange_strong(state, kRunning, std::memory_order_acq_rel)) continue;
        // A build that runs out of memory unwinds (std::bad_alloc) from here
        // to the Python entry point; the cell must then be open to the next
        // call instead of left running, with every waiter asleep for good.
        RunningBuild running(*this);
        StatusOr<T> built = builder();
        release_free_memory();
        std::shared_ptr<const T> made;
        if (built) made = std::make_shared<const T>(std::move(*built));
        running.end(std::move(made));
        if (!built) return std::unexpected(std::move(built).error());
        return {};
      }
      wait_runner([&] {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return state_.load(std::memory_order_acquire) != kRunning; });
      });
    }
  }

 private:
  static constexpr int kIncomplete = 0;
  static constexpr int kRunning = 1;
  static constexpr int kComplete = 2;

  // Ends the running build: complete with `made`, or incomplete when `made`
  // is null or the build unwound before end() was reached. Wakes the waiters.
  class RunningBuild {
   public:
    explicit RunningBuild(BuiltinTokenizerCell& cell) : cell_(cell) {}
    RunningBuild(const RunningBuild&) = delete;
    RunningBuild& operator=(const RunningBuild&) = delete;
    ~RunningBuild() {
      if (!ended_) finish(nullptr);
    }
    void end(std::shared_ptr<const T> made) {
      ended_ = true;
      finish(std::move(made));
    }

   private:
    void finish(std::shared_ptr<const T> made) noexcept {
      {
        std::lock_guard<std::mutex> lock(cell_.mutex_);
        if (made) {
          cell_.value_ = std::move(made);
          cell_.state_.store(kComplete, std::memory_order_release);
        } else {
          cell_.state_.store(kIncomplete, std::memory_order_release);
        }
      }
      cell_.done_.notify_all();
    }

    BuiltinTokenizerCell& cell_;
    bool ended_ = false;
  };

  std::atomic<int> state_{kIncomplete};
  std::mutex mutex_;
  std::condition_variable done_;
  std::shared_ptr<const T> value_;
};

}  // namespace wkz::tokenizers

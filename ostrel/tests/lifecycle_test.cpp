// The threads' wrapper and the stop of the modules, over stand-in modules.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "fakes.h"
#include "log_capture.h"
#include "ostrel/factory.h"
#include "ostrel/runnable.h"

namespace {

using ostrel::IRunnable;
using ostrel::ModuleBlock;

// kLoop signals and then polls until Stop. kNeverSignals polls in the same way but stays silent,
// so Start has to give up waiting for the signal. kThrows signals first and fails afterwards.
enum class Body { kLoop, kNeverSignals, kThrows };

// A thread whose body signals, loops until stopped, or does neither, or throws.
class TestThread : public ostrel::RunnableThread {
 public:
  TestThread(Body body, ostrel_test::Journal* journal, const char* name)
      : RunnableThread(nullptr), body_(body), journal_(journal), name_(name) {}
  // Raises the flag and returns without waiting for the body, which sees the flag at its next
  // poll, about 5 ms later. Join is what waits for the end.
  uint32_t Stop() override {
    stop_ = true;
    journal_->Add(std::string(name_) + " stop");
    return stop_answer;
  }
  void Run() override {
    // The signal comes before the throw, so Start answers 0 and the failure can show only in the
    // log, never in Start's answer.
    if (body_ == Body::kThrows) {
      SignalStarted();
      throw std::runtime_error("body failed");
    }
    // kNeverSignals still enters the loop below. Such a thread runs on after Start has given up,
    // and needs Stop and Join like the others.
    if (body_ == Body::kLoop) SignalStarted();
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    journal_->Add(std::string(name_) + " ended");
  }
  uint32_t stop_answer = 0;

 private:
  Body body_;
  // Atomic because Stop sets it from the test's thread while Run polls it on its own. It is never
  // cleared, so a Stop made before Start ends the loop at its first check.
  std::atomic<bool> stop_{false};
  ostrel_test::Journal* journal_;
  // The pointer is kept and the text isn't copied. The callers here pass string literals, which
  // outlive the thread.
  const char* name_;
};

// The thread is a member, handed out by plain pointer. It dies with the transport, so it must be
// stopped and joined before the transport is destroyed.
class ThreadedTransport : public ostrel_test::FakeTransport {
 public:
  ThreadedTransport(ostrel_test::Journal* journal, Body body)
      : FakeTransport(journal), thread(body, journal, "transport") {}
  uint32_t GetRunnable(IRunnable** out) override {
    *out = &thread;
    return 0;
  }
  TestThread thread;
};

class ThreadedCompiler : public ostrel_test::FakeCompiler {
 public:
  ThreadedCompiler(ostrel_test::Journal* journal, Body body)
      : FakeCompiler(journal), thread(body, journal, "compiler") {}
  uint32_t GetRunnable(IRunnable** out) override {
    *out = &thread;
    return 0;
  }
  TestThread thread;
};

class NoProcessorManager : public ostrel::IDbHandler {
 public:
  uint32_t OnCompileComplete(const ostrel::BaseDescriptor&, const ostrel::BaseDescriptor&) override {
    return 0;
  }
  uint32_t SetConfig(const ostrel::ConfigBlob&) override { return 0; }
  uint32_t Init(ostrel::IServiceLocator*, const LoaderContext*, const char16_t*, ostrel::IChannel*,
                ostrel::IServerBasesHandler*, ostrel::IHeartBeat*) override {
    return 0;
  }
  // Refuses in both ways at once, with a null pointer and a nonzero answer, so the caller has
  // nothing to stop or join for this module.
  uint32_t GetCommandProcessor(IRunnable** out) override {
    *out = nullptr;
    return 1;
  }
  vqn::VersionInfoWithBuild GetEngineVersion() override { return vqn::VersionInfoWithBuild(); }
};

// Records what it destroys, in order.
class RecordingFactory : public ostrel::DefaultFactory {
 public:
  explicit RecordingFactory(ostrel_test::Journal* journal)
      : DefaultFactory(nullptr), journal_(journal) {}
  // The test makes the modules with plain new, so they are deleted here directly. A null object is
  // allowed: it gets its own journal text, and deleting null does nothing.
  void DestroyTransport(ostrel::IChannel* object) override {
    journal_->Add(object != nullptr ? "destroy transport" : "destroy no transport");
    delete object;
  }
  void DestroyCompiler(ostrel::IServerBasesHandler* object) override {
    journal_->Add("destroy compiler");
    delete object;
  }
  void DestroyDataManager(ostrel::IDbHandler* object) override {
    journal_->Add("destroy data manager");
    delete object;
  }
  void DestroyHeartBeat(ostrel::IHeartBeat* object) override {
    journal_->Add(object != nullptr ? "destroy heartbeat" : "destroy no heartbeat");
    delete object;
  }

 private:
  ostrel_test::Journal* journal_;
};

// The compiler's thread is stopped and joined before the transport's thread is asked to stop, and
// no module is destroyed until both threads have ended.
TEST(LifecycleTest, StopModulesWithoutACommandProcessorStillStopsTheOthersInOrder) {
  ostrel_test::Journal journal;
  auto* transport = new ThreadedTransport(&journal, Body::kLoop);
  auto* compiler = new ThreadedCompiler(&journal, Body::kLoop);
  ASSERT_EQ(transport->thread.Start(), 0u);
  ASSERT_EQ(compiler->thread.Start(), 0u);
  compiler->thread.stop_answer = 1;  // a failing Stop is logged and still joined
  // The block takes the three heap objects, and the factory's Destroy methods delete them. The
  // last null is the absent heartbeat, which still gives a "destroy no heartbeat" entry.
  ModuleBlock block{nullptr, transport, compiler, new NoProcessorManager, nullptr};
  RecordingFactory factory(&journal);
  LogCapture log(ZAQ_LOG_ERROR);
  factory.OstrelStopModules(block);
  EXPECT_EQ(journal.Get(),
            (std::vector<std::string>{"compiler stop", "compiler ended", "transport stop",
                                      "transport ended", "destroy transport",
                                      "destroy compiler", "destroy data manager",
                                      "destroy no heartbeat"}));
  // The refused command processor is reported first, then the compiler's answer of 1. The
  // transport's Stop answered 0 and adds no line.
  std::vector<std::u16string> errors;
  for (const auto& line : log.lines()) errors.push_back(line.text);
  EXPECT_EQ(errors, (std::vector<std::u16string>{u"OstrelStopModules: stopping provider failed",
                                                 u"OstrelStopModules: stopping compiler failed"}));
  // The block is passed by reference and its pointers are cleared, so the caller isn't left with
  // pointers to deleted modules.
  EXPECT_EQ(block.transport, nullptr);
  EXPECT_EQ(block.compiler, nullptr);
  EXPECT_EQ(block.data_manager, nullptr);
}

TEST(LifecycleTest, ThreadStartAnswersAndEnds) {
  struct Case {
    const char* label;
    Body body;
    bool stop_first;
    // 0 once the body has signalled, 2 when Start gives up on a body that never does.
    uint32_t start_answer;
  };
  const Case cases[] = {
      {"signals", Body::kLoop, false, 0},
      {"never signals", Body::kNeverSignals, false, 2},
      {"stop asked before the run", Body::kLoop, true, 0},
      {"throwing body", Body::kThrows, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ostrel_test::Journal journal;
    TestThread thread(c.body, &journal, "t");
    // The body signals before it looks at the flag, so even a thread stopped in advance answers 0
    // from Start and then ends at once.
    if (c.stop_first) thread.Stop();
    LogCapture log(ZAQ_LOG_ERROR);
    EXPECT_EQ(thread.Start(), c.start_answer);
    // Needed before Join, also after a failed Start: the silent body is still looping, and Join
    // would wait for it without end.
    thread.Stop();
    thread.Join();
    // A throwing body leaves Run before its "ended" entry, so its end is seen through the
    // exception's text in the error log. The other bodies must have written "t ended" by the time
    // Join returns.
    if (c.body == Body::kThrows) {
      ASSERT_FALSE(log.lines().empty());
      EXPECT_NE(log.lines()[0].text.find(u"body failed"), std::u16string::npos);
    } else {
      std::vector<std::string> entries = journal.Get();
      EXPECT_NE(std::find(entries.begin(), entries.end(), "t ended"), entries.end());
    }
  }
}

TEST(LifecycleTest, JoinWithoutAThreadAndDestructionAfterTheEndReturnAtOnce) {
  ostrel_test::Journal journal;
  {
    // This thread is never started, so both Join and the destructor at the end of the scope have
    // nothing to wait for.
    TestThread never(Body::kLoop, &journal, "n");
    never.Join();
  }
  // On the heap so that the delete is a step of its own after Join. The journal outlives the
  // thread and can be read afterwards.
  auto* ended = new TestThread(Body::kLoop, &journal, "e");
  ASSERT_EQ(ended->Start(), 0u);
  ended->Stop();
  ended->Join();
  delete ended;
  EXPECT_EQ(journal.Get().back(), "e ended");
}

}  // namespace

/*
 * Looks for a reason to restart in a fixed order and stops at the first that holds: the stop flag,
 * an old beat, then two version comparisons. Both comparisons are made against the running
 * engine's version, first with the one the data manager keeps, then with the one recorded in the
 * database file. The answer in *need and the returned code are separate: *need starts false and is
 * raised by a check that holds, while a non-zero code says the question could not be settled.
 */
#include "ostrel/restart_rule.h"

#include <exception>

#include "engine/core/version/version_helper.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"

namespace ostrel {

namespace {

constexpr char kNeedRestart[] = "OstrelInterface::OstrelNeedRestart";

// Picks one overload of GetZAQEngineVersion and gives it a fixed signature, so its address can
// stand in when the caller supplies no source.
int RunningVersion(const LoaderContext* context, vqn::VersionInfoWithBuild* version) {
  return database::VersionHelper::GetZAQEngineVersion(context, version);
}

int FileVersion(const ZAQAllocator* allocator, const char16_t* path,
                vqn::VersionInfoWithBuild* version) {
  return database::VersionHelper::GetZAQEngineVersion(allocator, path, version);
}

}  // namespace

uint32_t NeedRestart(IHeartBeat* heartbeat, IDbHandler* data_manager,
                     const LoaderContext* context, const ZAQAllocator* allocator,
                     const char16_t* database_path, bool* need, RestartSources sources) {
  if (need == nullptr) return 1;
  *need = false;
  if (heartbeat == nullptr || data_manager == nullptr) return 31;
  // Exceptions from the calls below stop here: each handler logs, and control falls to the final
  // return of 31.
  try {
    if (heartbeat->IsStopFlagSet()) {
      *need = true;
      ZAQLogInfo(u"%hs: stop flag set", kNeedRestart);
      return 0;
    }
    if (heartbeat->IsDead()) {
      *need = true;
      ZAQLogWarning(u"%hs: beats are old", kNeedRestart);
      return 0;
    }
    vqn::VersionInfoWithBuild running;
    EngineVersionSource read_running = sources.running != nullptr ? sources.running : &RunningVersion;
    // Must come before both comparisons, which need this value.
    if (read_running(context, &running) != 0) {
      ZAQLogError(u"%hs. Ostrel is not initialized correctly", kNeedRestart);
      return 28;
    }
    const vqn::VersionInfoWithBuild kept = data_manager->GetEngineVersion();
    // Tests for difference, not for newer: with 5.8.4 running, a kept 5.8.3 asks for a restart
    // just as 5.8.5 does.
    if (!(kept == running)) {
      *need = true;
      ZAQLogInfo(u"%hs: new version has arrived from zaq engine compiler. Current ostrel "
                 u"version:%u.%u.%u. Version from compiler:%u.%u.%u",
                 kNeedRestart, running.VersionMajor, running.VersionMinor, running.VersionCrFix,
                 kept.VersionMajor, kept.VersionMinor, kept.VersionCrFix);
      return 0;
    }
    vqn::VersionInfoWithBuild recorded;
    FileVersionSource read_file = sources.file != nullptr ? sources.file : &FileVersion;
    // A null path counts as an unreadable version, and the short circuit keeps it from reaching
    // read_file.
    if (database_path == nullptr ||
        read_file(ZAQResolveAllocator(allocator), database_path, &recorded) != 0) {
      ZAQLogError(u"%hs. Ostrel is not initialized correctly", kNeedRestart);
      return 28;
    }
    // Reached only when the kept version equals the running one, so this catches a file that
    // differs from both.
    if (!(recorded == running)) {
      *need = true;
      ZAQLogInfo(u"%hs: new version has arrived from zaq engine compiler. Current ostrel "
                 u"version:%u.%u.%u. Version from base:%u.%u.%u",
                 kNeedRestart, running.VersionMajor, running.VersionMinor, running.VersionCrFix,
                 recorded.VersionMajor, recorded.VersionMinor, recorded.VersionCrFix);
    }
    return 0;
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: OstrelException: %hs", kNeedRestart, "error exception");
    (void)e;
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs. Std exception %hs", kNeedRestart, e.what());
  } catch (...) {
    ZAQLogError(u"%hs. unknown exception", kNeedRestart);
  }
  return 31;
}

}  // namespace ostrel

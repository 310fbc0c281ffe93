/*
 * Checks the contexts that MakeLoaderContext builds, using an allocator that tracks its live
 * blocks and can be told to fail. Contexts are destroyed before the live count is read, so a count
 * of 0 shows that every block was given back. The cases cover the library table, refused input,
 * named settings and running out of memory at successive points.
 */
#include "host/loader/loader_context.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/loader/loader.h"
#include "tracking_allocator.h"

namespace {

TEST(HostLoaderContext, TableHasARowPerIdUpToTheHighestAndOwnsItsPaths) {
  TrackingAllocator allocator;
  host::LoaderContextSettings settings;
  settings.log_level = ZAQ_LOG_DEBUG;
  settings.service_directory = u"/srv/zaq/";
  // The higher id comes first, so the table size must come from the largest id and not from the
  // last row or the number of rows.
  settings.libraries = {{16, u"/opt/zaq/engine-5-8-4-0.so"}, {8, u"/opt/zaq/txmorph-5-8-4-0.so"}};
  {
    host::LoaderContextOwner context(host::MakeLoaderContext(allocator.record(), settings));
    ASSERT_TRUE(context);
    EXPECT_EQ(allocator.record(), context->allocator);
    EXPECT_EQ(ZAQ_LOG_DEBUG, context->log_level);
    EXPECT_EQ(nullptr, context->database_path);
    EXPECT_EQ(u"/srv/zaq/", std::u16string(context->service_directory));
    // The highest id is 16, so rows 0 to 16 make 17.
    ASSERT_EQ(17, context->table_rows);
    for (int32_t id = 0; id < 17; ++id) {
      const LibraryTableEntry& row = context->table[id];
      if (id == 8 || id == 16) {
        EXPECT_EQ(id, row.library_id);
        EXPECT_TRUE(allocator.owns(row.path));
        // The rows above give only an id and a path; the version numbers come from the defaults in
        // LibraryRow.
        EXPECT_EQ(5, row.major);
        EXPECT_EQ(8, row.minor);
        EXPECT_EQ(4, row.crfix);
      } else {
        EXPECT_EQ(nullptr, row.path) << id;
        // A row no id was given for also reads library_id 0, so its null path is what marks it as
        // unused.
        EXPECT_EQ(0, row.library_id);
      }
    }
    EXPECT_EQ(u"/opt/zaq/engine-5-8-4-0.so", std::u16string(context->table[16].path));
  }
  EXPECT_EQ(0u, allocator.live());
}

TEST(HostLoaderContext, RefusesANegativeLibraryIdAndANullAllocator) {
  TrackingAllocator allocator;
  host::LoaderContextSettings settings;
  settings.libraries = {{-1, u"/x.so"}};
  // The id is checked before the context is created, so this refusal allocates nothing.
  EXPECT_EQ(nullptr, host::MakeLoaderContext(allocator.record(), settings));
  EXPECT_EQ(nullptr, host::MakeLoaderContext(nullptr, host::LoaderContextSettings{}));
  EXPECT_EQ(0u, allocator.live());
}

TEST(HostLoaderContext, NamedSettingsAreCopiedALaterOneWinsAndAFailureLeavesNoBlock) {
  TrackingAllocator allocator;
  host::LoaderContextSettings settings;
  settings.named = {{"DnsPort", "53"}, {"ResolverConfigFile", "/tmp/r.conf"}, {"DnsPort", "5353"}};
  {
    host::LoaderContextOwner context(host::MakeLoaderContext(allocator.record(), settings));
    ASSERT_TRUE(context);
    ASSERT_NE(nullptr, context->settings);
    // Three settings were given, but the second DnsPort replaced the first, leaving two.
    EXPECT_EQ(2u, context->settings->count);
    EXPECT_STREQ("5353", GetLoaderSetting(context.get(), "DnsPort"));
    EXPECT_STREQ("/tmp/r.conf", GetLoaderSetting(context.get(), "ResolverConfigFile"));
    // Names are matched with regard to case.
    EXPECT_EQ(nullptr, GetLoaderSetting(context.get(), "dnsport"));
    EXPECT_TRUE(allocator.owns(GetLoaderSetting(context.get(), "DnsPort")));
  }
  EXPECT_EQ(0u, allocator.live());
  host::LoaderContextOwner none(host::MakeLoaderContext(allocator.record(), {}));
  EXPECT_EQ(nullptr, GetLoaderSetting(none.get(), "DnsPort"));
  // Destroyed before the loop, because its blocks would otherwise be counted in the live checks
  // there.
  none.reset();
  // Moves the failure to a later allocation on each round. A round may still yield a context,
  // which is then destroyed; either way no block may remain.
  for (int countdown = 0; countdown < 12; ++countdown) {
    allocator.FailAfter(countdown);
    LoaderContext* context = host::MakeLoaderContext(allocator.record(), settings);
    allocator.FailAfter(-1);
    if (context != nullptr) ::DestroyLoaderContext(context);
    EXPECT_EQ(0u, allocator.live()) << countdown;
  }
}

}  // namespace

// The client package's load-state record, as the server's own code attaches
// and completes it.
#include <string>

#include <gtest/gtest.h>

#include "core/src/sync_state/load_state.h"
#include "server/src/registry/python_for_test.h"

namespace nimbra::server::registry {
namespace {

TEST(ClientLoadStateTest, RecordMadeByTheClientIsCompletedByTheServer) {
  testing::PythonWorker worker(R"py(
from nimbo_client import LoadStateRecord
for offset in (8, 24):
    record = LoadStateRecord.create(initial_state=7, offset=offset)
    say(record.name)
    sys.stdin.readline()
    say(str(record.read_state()))
    record.close()
)py");
  for (const std::int64_t value : {core::sync_state::kLoadStateDone, core::sync_state::kLoadStateFailed}) {
    const std::string name = worker.read_line();
    ASSERT_FALSE(name.empty());
    auto record = core::sync_state::LoadState::attach(name);
    ASSERT_TRUE(record.has_value()) << name;
    ASSERT_TRUE(record->store(value).has_value());
    worker.write_line("stored");
    EXPECT_EQ(worker.read_line(), std::to_string(value));
  }
}

}  // namespace
}  // namespace nimbra::server::registry

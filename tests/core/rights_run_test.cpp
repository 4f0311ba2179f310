// A write user of the real program goes after full rights through what its group may still
// do: unsets of guarded fields, a function kept in a global, look-alike file names and backups
// of its own; driven by librouteros, REST, the browser console, ssh, FTP and uploads.
#include <gtest/gtest.h>

#include "core/client_script.h"

namespace nelvar {
namespace {

TEST(RightsRun, AWriteUserStaysAWriteUser) {
    testing::expectClientScriptPasses("tests/core/rights_librouteros.py");
}

}  // namespace
}  // namespace nelvar

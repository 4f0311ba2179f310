// Backups on the real program, driven by librouteros, REST, the browser console and ssh.
#include <gtest/gtest.h>

#include "core/client_script.h"

namespace nelvar {
namespace {

TEST(BackupRun, APasswordIsRefusedAndNothingIsWrittenOrLoaded) {
    testing::expectClientScriptPasses("tests/core/backup_librouteros.py");
}

TEST(BackupRun, ALoadEndsEverySessionInItsOwnName) {
    testing::expectClientScriptPasses("tests/core/backup_load_librouteros.py");
}

}  // namespace
}  // namespace nelvar

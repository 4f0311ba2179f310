// Whatever runs within another user's rights acts as that user, on the real program: the
// admin's entry, console, REST and function calls running a write user's text, text kept in
// globals, unset, and the files only their maker's betters could remove; driven by
// librouteros, REST, the browser console, ssh, scp, FTP, uploads and fetch. A narrow entry of
// the admin's, and the admin's export and import of the scheduler, lend the write user nothing;
// nor does anything a job of the admin's does with text it read from a global. A script's
// policy holds its run by every road, and no change gives it a right its writer lacked, a
// rename included. Text the admin takes back from a file, a script's source or a run's output
// keeps its writer's rights; the text of stored code, however it is picked or shown, holds no
// more than a run of it would.
#include <gtest/gtest.h>

#include "core/client_script.h"

namespace nelvar {
namespace {

TEST(IdentityRun, AJobActsAsTheUserWhoseTextItRuns) {
    testing::expectClientScriptPasses("tests/core/identity_librouteros.py");
}

TEST(IdentityRun, TextAJobReadFromAGlobalRunsWithinItsWritersRights) {
    testing::expectClientScriptPasses("tests/core/globals_librouteros.py");
}

TEST(IdentityRun, ANarrowRunOrAnExportLendsNoRights) {
    testing::expectClientScriptPasses("tests/core/narrow_run_librouteros.py");
}

TEST(IdentityRun, AScriptsPolicyHoldsItsRunAndNoRightItsWriterLacked) {
    testing::expectClientScriptPasses("tests/core/script_policy_librouteros.py");
}

TEST(IdentityRun, ARenameHoldsTheScriptItPutsUnderACalledName) {
    testing::expectClientScriptPasses("tests/core/script_name_librouteros.py");
}

TEST(IdentityRun, TextTakenBackFromAFileASourceOrAnOutputKeepsItsWritersRights) {
    testing::expectClientScriptPasses("tests/core/text_writer_librouteros.py");
}

TEST(IdentityRun, StoredCodeHoldsItsBoundWhereverItsTextGoesAndWhateverPicksIt) {
    testing::expectClientScriptPasses("tests/core/stored_text_librouteros.py");
}

}  // namespace
}  // namespace nelvar

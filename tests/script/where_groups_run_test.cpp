// Where clauses with parentheses on the real program: a stored script, the ssh console and an
// import find by them, and a remove by a negated group, driven by librouteros and ssh.
#include <gtest/gtest.h>

#include "core/client_script.h"

namespace nelvar {
namespace {

TEST(WhereGroupsRun, WordsInParenthesesNameTheItemsProperties) {
    testing::expectClientScriptPasses("tests/script/where_groups_librouteros.py");
}

}  // namespace
}  // namespace nelvar

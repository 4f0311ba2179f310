// Script jobs: the record of a running job, kept in the router's job table.
#pragma once

#include <atomic>
#include <string>

namespace nelvar {

struct Job {
    std::string id;                   // .id of its /system/script/job row
    std::string script;               // name of the stored script; empty for a command job
    std::string owner;                // the user it runs for
    std::atomic<bool> cancel{false};  // tested by the job's interpreter before every statement
};

}  // namespace nelvar

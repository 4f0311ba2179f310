// A running script job as the router keeps it in its job table; its cancel flag is what a
// power cycle or a stop sets.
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

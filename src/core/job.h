// A running script job as the router keeps it in its job table; its cancel flag is what a
// power cycle or a stop sets.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/types.h"

namespace nelvar {

struct Job {
    std::string id;                   // .id of its /system/script/job row
    std::string script;               // name of the stored script; empty for a command job
    std::string owner;                // the user who started it
    std::atomic<bool> cancel{false};  // tested by the job's interpreter before every statement
    // Closed with cancel, so that a long command of the job (a listen, a monitor) ends too.
    const DoneP done = std::make_shared<Done>();

    void stop() {
        cancel.store(true);
        done->close();
    }
};

}  // namespace nelvar

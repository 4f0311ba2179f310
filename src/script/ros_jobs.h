// Script jobs: scripts that run on their own, each with a row in /system/script/job, a
// console record and an interpreter of its own, and a log entry when it fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/job.h"
#include "script/ros_interp.h"

namespace nelvar {

// Jobs that :execute may have running at once. Its jobs are not held to the limit of
// runJob, but a script that starts them in a loop must not exhaust the program's threads.
constexpr size_t kMaxExecuteJobs = 512;

// Jobs that runJob and /system/script/run let run at once.
constexpr size_t kMaxScriptJobs = 65;

// Registers a job and its row; takes the router lock.
std::shared_ptr<Job> startJob(Router& r, const std::string& name, const std::string& owner,
                              const std::string& type);
// The same for a caller that holds the router lock.
std::shared_ptr<Job> startJobLocked(Router& r, const std::string& name, const std::string& owner,
                                    const std::string& type);
// Unregisters a job and removes its row when it is still there; takes the router lock.
void endJob(Router& r, const Job& job);
void endJobLocked(Router& r, const Job& job);
// Why count more jobs may not start now ("router is not running", "too many scripts
// running"), or nothing; the caller holds the router lock.
Err jobRefusal(const Router& r, size_t count);
// runJob with the script's failure as it is, position included; takes the router lock
// for short sections only.
// stop, when given, ends the job too (the console that waits for it ends or is interrupted);
// secrets, when given, learns whether the job showed a secret; printed, when given, gathers
// the hands of what it printed with :put; seen, when given, is the record the job starts with
// (that of the job that starts it) and gets the record it ended with; up, when given, names
// the jobs that started it, which read whatever it reads; own, when given, is whom the job
// would act as had its starter read nothing, for a refusal to say why it is held.
// The job acts as who; its row names startedBy, or who's user when that is empty.
Fail runScriptJob(Router& r, const std::string& src, const Identity& who, const std::string& name,
                  const Writer& out, int64_t depth, const std::string& startedBy = "",
                  const DoneP& stop = nullptr, const SecretsSeen& secrets = nullptr,
                  Hands* printed = nullptr, Hands* seen = nullptr, const Tallies* up = nullptr,
                  const Identity* own = nullptr);
// Registers /system/script/run, which starts each target script as a job of its own.
void registerScriptCommands();
// Runs a text inside a started job, acting as who, and logs its failure.
Fail runInJob(Router& r, const std::shared_ptr<Job>& job, const std::string& src,
              const Identity& who, const std::string& name, int64_t depth, const Writer& out,
              const SecretsSeen& secrets = nullptr, Hands* printed = nullptr, Hands* seen = nullptr,
              const Tallies* up = nullptr, const Identity* own = nullptr);

}  // namespace nelvar

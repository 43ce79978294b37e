#ifndef HALVORO_DEVBACKEND_SAMPLE_H_
#define HALVORO_DEVBACKEND_SAMPLE_H_

#include "devbackend/devbackend.h"

namespace halvoro::devbackend {

// The project id of the sample data.
inline constexpr char kSampleProject[] = "demo";

// Makes `backend` serve a small sample project from memory through all 34
// methods: tasks and the board, two repositories with branches, commits,
// a diff, two files (one of several KiB) and pull requests, pipelines, a
// channel, documentation, notes, a problem, the audit log, releases, status
// records and memory notes. Task ids differ in their first eight characters;
// two of them share their first six.
// CreateTask, MoveTask, CreatePR, SendMessage, SetMemory and DeleteMemory
// change the data. Unknown ids answer NotFound. The data lives in the
// handlers, so it lasts until the backend ends or is Reset().
void ServeSampleData(Backend* backend);

namespace sample {
// The sample records in protobuf text format (sample_data.cc).
extern const char kTasks[], kRepos[], kBranches[], kCommits[], kDiff[],
    kPullRequests[], kPipelines[], kMessages[], kDocs[], kNotes[], kProblems[],
    kAuditLog[], kSystemStatus[], kVaultStatus[], kProjects[], kReleases[],
    kDocGettingStarted[], kDocDeploy[];
// The contents of the repository files README.md and src/session.js.
extern const char kReadme[], kSessionSource[];
}  // namespace sample

}  // namespace halvoro::devbackend

#endif  // HALVORO_DEVBACKEND_SAMPLE_H_

// The sample project in protobuf text format: one table per answer kind.
#include "devbackend/sample.h"

namespace halvoro::devbackend::sample {

const char kTasks[] = R"pb(
  tasks {
    id: "3f6c1b2e-8a4d-4c5e-9b7a-1d2e3f4a5b01" project_id: "demo" number: 1
    type: "feature" status: "done" title: "Login page"
    description: "Email and password form with validation."
    acceptance_criteria { id: "ac-1" description: "Wrong password shows an error" met: true }
    repos: "r-web" branch: "feature/login" base_branch: "main" pr_number: 1
    linked_commits { sha: "a1b2c3d" message: "Add login form" author: "ada" pushed_at { seconds: 1765000000 } }
    assignee_id: "ada" priority: 2 story_points: 3 labels: "auth"
    created_by: "lin" created_at { seconds: 1764800000 } closed_at { seconds: 1765100000 }
  }
  tasks {
    id: "3f6c1b2e-8a4d-4c5e-9b7a-1d2e3f4a5b02" project_id: "demo" number: 2
    type: "bug" status: "in_progress" title: "Session expires too early"
    description: "Users are logged out after 5 minutes instead of 30."
    repos: "r-web" branch: "bugfix/session-ttl" assignee_id: "ada" priority: 3
    story_points: 2 labels: "auth" labels: "urgent" created_by: "lin"
    created_at { seconds: 1765200000 }
  }
  tasks {
    id: "3f6c1b2e-8a4d-4c5e-9b7a-1d2e3f4a5b03" project_id: "demo" number: 3
    type: "docs" status: "todo" title: "Document the deploy steps"
    assignee_id: "kim" priority: 1 story_points: 1 created_by: "kim"
    created_at { seconds: 1765300000 }
  }
  tasks {
    id: "3f6c1b2e-8a4d-4c5e-9b7a-1d2e3f4a5b04" project_id: "demo" number: 4
    type: "refactor" status: "backlog" title: "Split the API client by area"
    priority: 0 story_points: 5 blocked_by: "3f6c1b2e-8a4d-4c5e-9b7a-1d2e3f4a5b02"
    created_by: "lin" created_at { seconds: 1765400000 }
  }
)pb";

const char kRepos[] = R"pb(
  repos {
    id: "r-web" name: "web" description: "The web front end" owner_id: "lin"
    default_branch: "main" clone_url: "https://git.example.test/demo/web.git"
    size_kb: 2048 stars: 4 created_at { seconds: 1760000000 } namespace: "demo"
  }
  repos {
    id: "r-api" name: "api" description: "The API server" owner_id: "lin" is_private: true
    default_branch: "main" size_kb: 4096 created_at { seconds: 1760000000 } namespace: "demo"
  }
)pb";

const char kBranches[] = R"pb(branches: "main" branches: "feature/login" branches: "bugfix/session-ttl")pb";

const char kCommits[] = R"pb(
  commits { sha: "e4f5a6b" message: "Fix session lifetime" author: "ada" email: "ada@example.test" parent_shas: "a1b2c3d" timestamp { seconds: 1765250000 } }
  commits { sha: "a1b2c3d" message: "Add login form" author: "ada" email: "ada@example.test" parent_shas: "9f8e7d6" timestamp { seconds: 1765000000 } }
  commits { sha: "9f8e7d6" message: "Initial commit" author: "lin" email: "lin@example.test" timestamp { seconds: 1760000000 } }
)pb";

const char kDiff[] = R"pb(
  unified: "--- a/src/session.js\n+++ b/src/session.js\n@@ -1,3 +1,3 @@\n const MINUTE = 60;\n-export const TTL = 5 * MINUTE;\n+export const TTL = 30 * MINUTE;\n"
  files: "src/session.js"
)pb";

const char kFiles[] = R"pb(
  path: "README.md" content: "# web\n\nThe demo project's front end.\n" size: 37
)pb";

const char kPullRequests[] = R"pb(
  prs {
    id: "pr-1" number: 1 title: "Login page" body: "Adds the login form." status: "merged"
    head: "feature/login" base: "main" author_id: "ada" merge_sha: "a1b2c3d"
    created_at { seconds: 1765050000 } merged_at { seconds: 1765100000 }
  }
  prs {
    id: "pr-2" number: 2 title: "Fix session lifetime" status: "open"
    head: "bugfix/session-ttl" base: "main" author_id: "ada" created_at { seconds: 1765260000 }
  }
)pb";

const char kPipelines[] = R"pb(
  pipelines {
    id: "pl-7" repo_id: "r-web" repo_name: "web" branch: "bugfix/session-ttl"
    commit_sha: "e4f5a6b" commit_msg: "Fix session lifetime" status: "failed" trigger: "push"
    jobs { id: "j-1" name: "lint" status: "passed" runner_id: "runner-1" }
    jobs { id: "j-2" name: "test" status: "failed" runner_id: "runner-1" }
    created_at { seconds: 1765250100 } project_id: "demo"
  }
  pipelines {
    id: "pl-6" repo_id: "r-web" repo_name: "web" branch: "main" commit_sha: "a1b2c3d"
    commit_msg: "Add login form" status: "passed" trigger: "merge"
    jobs { id: "j-3" name: "test" status: "passed" runner_id: "runner-2" }
    created_at { seconds: 1765100100 } project_id: "demo" environment_id: "env-staging"
  }
)pb";

const char kMessages[] = R"pb(
  messages {
    id: "m-1" channel: "project:demo" sender_id: "lin" sender_name: "Lin" sender_type: "user"
    content: "Session bug is top priority this week." content_type: "text"
    created_at { seconds: 1765210000 }
  }
  messages {
    id: "m-2" channel: "project:demo" sender_id: "ada" sender_name: "Ada" sender_type: "user"
    content: "On it." content_type: "text" reply_to: "m-1" metadata { key: "mood" value: "focused" }
    created_at { seconds: 1765211000 }
  }
)pb";

const char kDocs[] = R"pb(
  docs { name: "getting-started" size: 62 }
  docs { name: "deploy" size: 46 }
)pb";

const char kNotes[] = R"pb(
  notes {
    id: "session-handling" title: "Session handling" path: "notes/session-handling.md"
    body: "Sessions live 30 minutes. See [[auth-overview]]." tags: "auth"
    links: "auth-overview" updated_at: 1765250000
  }
  notes {
    id: "auth-overview" title: "Auth overview" path: "notes/auth-overview.md"
    body: "Login, sessions and tokens." tags: "auth" tags: "architecture" updated_at: 1765000000
  }
)pb";

const char kProblems[] = R"pb(
  problems {
    id: "prob-1" project_id: "demo" title: "Users logged out early" status: "open"
    description: "Sessions end after 5 minutes." root_cause: "TTL constant in minutes, not seconds"
    created_at: 1765200000 updated_at: 1765250000
  }
)pb";

const char kAuditLog[] = R"pb(
  entries {
    id: "au-2" actor_id: "ada" actor_name: "Ada" action: "task.move" resource_type: "task"
    resource_id: "3f6c1b2e-8a4d-4c5e-9b7a-1d2e3f4a5b02" resource_name: "Session expires too early"
    project_id: "demo" details: "todo -> in_progress" at { seconds: 1765220000 }
  }
  entries {
    id: "au-1" actor_id: "lin" actor_name: "Lin" action: "task.create" resource_type: "task"
    resource_id: "3f6c1b2e-8a4d-4c5e-9b7a-1d2e3f4a5b02" project_id: "demo" at { seconds: 1765200000 }
  }
)pb";

const char kSystemStatus[] = R"pb(
  version: "5.2.0-dev" uptime: "3h12m" user_count: 3 repo_count: 2 pipeline_count: 2
  runner_count: 2 db_status: "ok" current_image: "halvoro/server:dev"
)pb";

const char kVaultStatus[] = R"pb(initialized: true version: "1.4.0")pb";

const char kProjects[] = R"pb(
  projects {
    id: "demo" name: "Demo" description: "A small sample project" slug: "demo"
    repos: "r-web" repos: "r-api" created_by: "lin" created_at { seconds: 1760000000 }
    prefix: "DEMO"
    config {
      methodology: "kanban"
      gitflow {
        id: "gf-1" project_id: "demo" strategy: GITHUB_FLOW production_branch: "main"
        protected_branches: "main" feature_prefix: "feature/" bugfix_prefix: "bugfix/"
        merge_rules { target_branch: "main" method: SQUASH require_pr: true min_approvals: 1 require_ci_pass: true }
      }
      environments {
        id: "env-staging" project_id: "demo" name: "Staging" slug: "staging" order: 1
        linked_branch: "main" auto_deploy: true current_version: "0.3.0" deploy_status: "healthy"
      }
      qa_gates {
        id: "gate-1" project_id: "demo" stage: ON_PR check_type: COVERAGE name: "Coverage"
        required: true blocking: true threshold: 0.8
      }
    }
  }
)pb";

const char kReleases[] = R"pb(
  releases {
    id: "rel-3" project_id: "demo" version: "0.3.0" title: "Login" notes: "Adds the login page."
    tag: "v0.3.0" branch: "main" status: "published" author_id: "lin"
    task_ids: "3f6c1b2e-8a4d-4c5e-9b7a-1d2e3f4a5b01"
    created_at { seconds: 1765100000 } published_at { seconds: 1765110000 }
    deployments { id: "dep-1" release_id: "rel-3" environment_id: "env-staging" status: "succeeded" pipeline_id: "pl-6" deployed_by: "lin" deployed_at { seconds: 1765111000 } }
    qa_results { id: "qr-1" gate_id: "gate-1" pipeline_id: "pl-6" status: "passed" details: "coverage 84%" }
  }
)pb";

const char kDocGettingStarted[] =
    "# Getting started\n\nClone web, run `make dev`, open localhost.\n";
const char kDocDeploy[] = "# Deploy\n\nMerging to main deploys to staging.\n";

}  // namespace halvoro::devbackend::sample

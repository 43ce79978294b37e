// The sample project in protobuf text format: one table per answer kind.
#include "devbackend/sample.h"

namespace halvoro::devbackend::sample {

// Ids are written out in full wherever tasks are referred to: task 4's blocked_by, both entries of
// kAuditLog and task_ids in kReleases repeat ids from here, so changing one means changing them
// together. Tasks 2 and 3 begin 7a3e9d21 and 7a3e9dc8: the same for six characters, different at
// the seventh, as the prefix test requires. The tests also count on four tasks numbered 1 to 4,
// one of them in_progress and one with blocked_by. The compiler sees only a string, so a misspelt
// field name shows up when the text is parsed, not when it is built.
const char kTasks[] = R"pb(
  tasks {
    id: "c41f7a92-5e3b-4d08-a6f1-9b2e7c3d8a14"
    project_id: "demo"
    number: 1
    type: "feature"
    status: "done"
    title: "Login page"
    description: "Email and password form with validation."
    acceptance_criteria {
      id: "ac-1"
      description: "Wrong password shows an error"
      met: true
    }
    repos: "r-web"
    branch: "feature/login"
    base_branch: "main"
    pr_number: 1
    linked_commits {
      sha: "a1b2c3d"
      message: "Add login form"
      author: "ada"
      pushed_at { seconds: 1765000000 }
    }
    assignee_id: "ada"
    priority: 2
    story_points: 3
    labels: "auth"
    created_by: "lin"
    created_at { seconds: 1764800000 }
    closed_at { seconds: 1765100000 }
  }
  tasks {
    id: "7a3e9d21-4b6c-4f1a-8e52-d09c3b7f6a28"
    project_id: "demo"
    number: 2
    type: "bug"
    status: "in_progress"
    title: "Session expires too early"
    description: "Users are logged out after 5 minutes instead of 30."
    repos: "r-web"
    branch: "bugfix/session-ttl"
    assignee_id: "ada"
    priority: 3
    story_points: 2
    labels: "auth"
    labels: "urgent"
    created_by: "lin"
    created_at { seconds: 1765200000 }
  }
  tasks {
    id: "7a3e9dc8-0f2b-4a97-b3d4-5e16a8c2f903"
    project_id: "demo"
    number: 3
    type: "docs"
    status: "todo"
    title: "Document the deploy steps"
    assignee_id: "kim"
    priority: 1
    story_points: 1
    created_by: "kim"
    created_at { seconds: 1765300000 }
  }
  tasks {
    id: "e8b05c63-2d7f-4e19-9a4b-61f3c0d7e5b2"
    project_id: "demo"
    number: 4
    type: "refactor"
    status: "backlog"
    title: "Split the API client by area"
    priority: 0
    story_points: 5
    blocked_by: "7a3e9d21-4b6c-4f1a-8e52-d09c3b7f6a28"
    created_by: "lin"
    created_at { seconds: 1765400000 }
  }
)pb";

// The ids r-web and r-api are the keys other tables use: tasks and pipelines name r-web, and the
// project in kProjects lists both. A third repository would also have to be added there and to
// repo_count in kSystemStatus. Fields left out, such as clone_url and stars of r-api, read as
// their protobuf defaults, an empty string and 0.
const char kRepos[] = R"pb(
  repos {
    id: "r-web"
    name: "web"
    description: "The web front end"
    owner_id: "lin"
    default_branch: "main"
    clone_url: "https://git.example.test/demo/web.git"
    size_kb: 2048
    stars: 4
    created_at { seconds: 1760000000 }
    namespace: "demo"
  }
  repos {
    id: "r-api"
    name: "api"
    description: "The API server"
    owner_id: "lin"
    is_private: true
    default_branch: "main"
    size_kb: 4096
    created_at { seconds: 1760000000 }
    namespace: "demo"
  }
)pb";

// The two work branches are the ones tasks 1 and 2 name and the heads of pull requests 1 and 2.
// Their prefixes follow feature_prefix and bugfix_prefix in kProjects, so a new branch should keep
// to one of those.
const char kBranches[] = R"pb(branches: "main"
                              branches: "feature/login"
                              branches: "bugfix/session-ttl")pb";

// Newest first, and each parent_shas entry names the commit below it: e4f5a6b, then a1b2c3d, then
// 9f8e7d6. The last has no parent, which makes it the root of the history. Pull request 1 and both
// pipelines refer to these short hashes, so they have to change together.
const char kCommits[] = R"pb(
  commits {
    sha: "e4f5a6b"
    message: "Fix session lifetime"
    author: "ada"
    email: "ada@example.test"
    parent_shas: "a1b2c3d"
    timestamp { seconds: 1765250000 }
  }
  commits {
    sha: "a1b2c3d"
    message: "Add login form"
    author: "ada"
    email: "ada@example.test"
    parent_shas: "9f8e7d6"
    timestamp { seconds: 1765000000 }
  }
  commits {
    sha: "9f8e7d6"
    message: "Initial commit"
    author: "lin"
    email: "lin@example.test"
    timestamp { seconds: 1760000000 }
  }
)pb";

// Inside a raw string \n stays a backslash and an n; the protobuf text parser turns it into a line
// break. A real line break within the quoted value would be a parse error. The change takes TTL
// from 5 * 60 = 300 seconds to 30 * 60 = 1800, and the added line is the one kSessionSource
// contains.
const char kDiff[] = R"pb(
  unified: "--- a/src/session.js\n+++ b/src/session.js\n@@ -1,3 +1,3 @@\n const MINUTE = 60;\n-export const TTL = 5 * MINUTE;\n+export const TTL = 30 * MINUTE;\n"
  files: "src/session.js"
)pb";

// An ordinary literal, not protobuf text, so here the compiler itself turns \n into line breaks
// and the array holds the file's exact bytes.
const char kReadme[] = "# web\n\nThe demo project's front end.\n";

// Served as file content and not run here. Everything between the delimiters is content, so a note
// added inside becomes part of the file, and the sequence that closes the literal must not occur
// in it. The repository test needs more than 4096 bytes, which limits how far the script can be
// shortened. In the script, sign-in and renewal both end in adopt(), which stores the session and
// sets the renewal timer: with TTL 1800 and RENEW_MARGIN 120 it fires after 1680 seconds. A
// restored session with less than 120 seconds left gets a wait of 0 and renews at once.
const char kSessionSource[] =
    R"js(// Sessions of the web front end: creation, renewal, expiry and sign-out.
// A session lives TTL seconds after its last use; the server keeps the
// authoritative copy, this module only mirrors it for the UI.
import { api } from "./api.js";
import { emit, on } from "./events.js";

const MINUTE = 60;
export const TTL = 30 * MINUTE;
// Renew this long before expiry, so a slow network does not log users out.
export const RENEW_MARGIN = 2 * MINUTE;
const STORAGE_KEY = "demo.session";

let current = null;
let renewTimer = null;

function now() {
  return Math.floor(Date.now() / 1000);
}

function save(session) {
  if (session === null) {
    window.localStorage.removeItem(STORAGE_KEY);
    return;
  }
  window.localStorage.setItem(STORAGE_KEY, JSON.stringify(session));
}

function load() {
  const raw = window.localStorage.getItem(STORAGE_KEY);
  if (raw === null) return null;
  try {
    const session = JSON.parse(raw);
    if (typeof session.token !== "string" || typeof session.expiresAt !== "number") {
      return null;
    }
    return session;
  } catch {
    return null;
  }
}

function schedule(session) {
  clearTimeout(renewTimer);
  const wait = Math.max(0, session.expiresAt - RENEW_MARGIN - now());
  renewTimer = setTimeout(() => {
    renew().catch((err) => emit("session:error", err));
  }, wait * 1000);
}

function adopt(session) {
  current = session;
  save(session);
  if (session !== null) {
    schedule(session);
  } else {
    clearTimeout(renewTimer);
  }
  emit("session:changed", session);
  return session;
}

// Signs in with email and password. Resolves to the new session; rejects
// with the server's message when the credentials are wrong.
export async function signIn(email, password) {
  const answer = await api.post("/auth/login", { email, password });
  if (!answer.ok) {
    throw new Error(answer.error || "sign-in failed");
  }
  return adopt({
    token: answer.token,
    user: answer.user,
    expiresAt: now() + TTL,
  });
}

// Extends the current session by TTL. A session that already expired is
// dropped instead: the user has to sign in again.
export async function renew() {
  if (current === null) return null;
  if (isExpired(current)) {
    return adopt(null);
  }
  const answer = await api.post("/auth/renew", {}, { token: current.token });
  if (!answer.ok) {
    return adopt(null);
  }
  return adopt({ ...current, token: answer.token, expiresAt: now() + TTL });
}

export function isExpired(session, at = now()) {
  return session.expiresAt <= at;
}

// Seconds until the session ends, 0 when there is none.
export function remaining(session = current, at = now()) {
  if (session === null) return 0;
  return Math.max(0, session.expiresAt - at);
}

export async function signOut() {
  const session = current;
  adopt(null);
  if (session !== null) {
    // Best effort: the token expires on the server anyway.
    await api.post("/auth/logout", {}, { token: session.token }).catch(() => {});
  }
}

export function currentSession() {
  return current;
}

// Restores the session saved by an earlier page, if it is still valid.
export function restore() {
  const saved = load();
  if (saved === null || isExpired(saved)) {
    save(null);
    return null;
  }
  return adopt(saved);
}

// Any activity counts as use: push the expiry out, at most once a minute.
let lastTouch = 0;
export function touch() {
  if (current === null) return;
  const t = now();
  if (t - lastTouch < MINUTE) return;
  lastTouch = t;
  current = { ...current, expiresAt: t + TTL };
  save(current);
  schedule(current);
}

on("api:unauthorized", () => {
  if (current !== null) {
    adopt(null);
    emit("session:expired");
  }
});

for (const event of ["click", "keydown", "scroll"]) {
  window.addEventListener(event, touch, { passive: true });
}

// Other tabs of the same site share the session through storage events:
// signing out in one tab signs out everywhere, a renewal moves every timer.
window.addEventListener("storage", (event) => {
  if (event.key !== STORAGE_KEY) return;
  const saved = load();
  if (saved === null) {
    if (current !== null) {
      current = null;
      clearTimeout(renewTimer);
      emit("session:changed", null);
    }
    return;
  }
  if (current === null || saved.expiresAt !== current.expiresAt) {
    current = saved;
    schedule(saved);
    emit("session:changed", saved);
  }
});

// The header shows how long the session has left once it is under five
// minutes, and a button that renews it at once.
const WARN_BELOW = 5 * MINUTE;

function formatRemaining(seconds) {
  const m = Math.floor(seconds / MINUTE);
  const s = seconds % MINUTE;
  return m > 0 ? `${m} min ${String(s).padStart(2, "0")} s` : `${s} s`;
}

export function mountIndicator(root) {
  const box = document.createElement("div");
  box.className = "session-indicator";
  box.hidden = true;
  const label = document.createElement("span");
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = "Stay signed in";
  button.addEventListener("click", () => {
    button.disabled = true;
    renew()
      .catch((err) => emit("session:error", err))
      .finally(() => {
        button.disabled = false;
      });
  });
  box.append(label, button);
  root.append(box);

  const update = () => {
    const left = remaining();
    box.hidden = current === null || left > WARN_BELOW;
    if (!box.hidden) {
      label.textContent = `Session ends in ${formatRemaining(left)}`;
      box.classList.toggle("session-indicator--urgent", left < MINUTE);
    }
  };
  const interval = setInterval(update, 1000);
  const off = on("session:changed", update);
  update();
  return () => {
    clearInterval(interval);
    off();
    box.remove();
  };
}

// For the tests: forget everything without touching the server.
export function resetForTests() {
  clearTimeout(renewTimer);
  renewTimer = null;
  current = null;
  lastTouch = 0;
  save(null);
}
)js";

// One finished and one unfinished request, so both shapes are present: number 1 has merge_sha and
// merged_at, number 2 leaves them unset. Task 1 points to number 1 through pr_number, and its
// closed_at equals the merged_at here, 1765100000. The merge_sha is the "Add login form" commit in
// kCommits.
const char kPullRequests[] = R"pb(
  prs {
    id: "pr-1"
    number: 1
    title: "Login page"
    body: "Adds the login form."
    status: "merged"
    head: "feature/login"
    base: "main"
    author_id: "ada"
    merge_sha: "a1b2c3d"
    created_at { seconds: 1765050000 }
    merged_at { seconds: 1765100000 }
  }
  prs {
    id: "pr-2"
    number: 2
    title: "Fix session lifetime"
    status: "open"
    head: "bugfix/session-ttl"
    base: "main"
    author_id: "ada"
    created_at { seconds: 1765260000 }
  }
)pb";

// Newest first. In pl-7 the lint job passed and the test job failed, and the pipeline as a whole
// is failed; in pl-6 the only job passed. The times fit the other tables: pl-7 starts 100 seconds
// after commit e4f5a6b, pl-6 100 seconds after pull request 1 was merged. The release in kReleases
// cites pl-6 for its deployment and its gate result, and env-staging is defined in kProjects. The
// two runner ids account for runner_count 2 in kSystemStatus.
const char kPipelines[] = R"pb(
  pipelines {
    id: "pl-7"
    repo_id: "r-web"
    repo_name: "web"
    branch: "bugfix/session-ttl"
    commit_sha: "e4f5a6b"
    commit_msg: "Fix session lifetime"
    status: "failed"
    trigger: "push"
    jobs { id: "j-1" name: "lint" status: "passed" runner_id: "runner-1" }
    jobs { id: "j-2" name: "test" status: "failed" runner_id: "runner-1" }
    created_at { seconds: 1765250100 }
    project_id: "demo"
  }
  pipelines {
    id: "pl-6"
    repo_id: "r-web"
    repo_name: "web"
    branch: "main"
    commit_sha: "a1b2c3d"
    commit_msg: "Add login form"
    status: "passed"
    trigger: "merge"
    jobs { id: "j-3" name: "test" status: "passed" runner_id: "runner-2" }
    created_at { seconds: 1765100100 }
    project_id: "demo"
    environment_id: "env-staging"
  }
)pb";

// Oldest first, unlike commits, pipelines and the audit log. The history test sends one more
// message and expects it last, so m-2 must stay the newest here. With these two and the new one
// there are three messages, which is why a limit of 2 leaves has_more true; with fewer entries
// here that test would fail. The reply_to of m-2 must name an existing message, and metadata is a
// map, written as one key and value pair per entry.
const char kMessages[] = R"pb(
  messages {
    id: "m-1"
    channel: "project:demo"
    sender_id: "lin"
    sender_name: "Lin"
    sender_type: "user"
    content: "Session bug is top priority this week."
    content_type: "text"
    created_at { seconds: 1765210000 }
  }
  messages {
    id: "m-2"
    channel: "project:demo"
    sender_id: "ada"
    sender_name: "Ada"
    sender_type: "user"
    content: "On it."
    content_type: "text"
    reply_to: "m-1"
    metadata { key: "mood" value: "focused" }
    created_at { seconds: 1765211000 }
  }
)pb";

// The sizes are typed by hand and equal the byte lengths of kDocGettingStarted and kDocDeploy, so
// an edit to either text needs a new number here. The names carry no file ending.
const char kDocs[] = R"pb(
  docs { name: "getting-started" size: 62 }
  docs { name: "deploy" size: 46 }
)pb";

// The link from the first note to the second is stated twice, as [[auth-overview]] in the body and
// in links, and both must match the other note's id. Each path is the id between notes/ and .md.
// Here updated_at is a plain number of seconds, not a nested { seconds: ... } message as in the
// task and commit tables; mixing the two forms fails to parse.
const char kNotes[] = R"pb(
  notes {
    id: "session-handling"
    title: "Session handling"
    path: "notes/session-handling.md"
    body: "Sessions live 30 minutes. See [[auth-overview]]."
    tags: "auth"
    links: "auth-overview"
    updated_at: 1765250000
  }
  notes {
    id: "auth-overview"
    title: "Auth overview"
    path: "notes/auth-overview.md"
    body: "Login, sessions and tokens."
    tags: "auth"
    tags: "architecture"
    updated_at: 1765000000
  }
)pb";

// The times are plain numbers here too. They tie the problem to its task and commit: created_at
// equals that of task 2, 1765200000, and updated_at the time of commit e4f5a6b, 1765250000.
const char kProblems[] = R"pb(
  problems {
    id: "prob-1"
    project_id: "demo"
    title: "Users logged out early"
    status: "open"
    description: "Sessions end after 5 minutes."
    root_cause: "TTL constant in minutes, not seconds"
    created_at: 1765200000
    updated_at: 1765250000
  }
)pb";

// Newest first: the move at 1765220000 stands above the creation at 1765200000, which is also task
// 2's created_at. Both entries carry that task's full id, and the move ends in in_progress, the
// status kTasks gives it. The older entry omits resource_name and details, so a reader of the log
// also meets entries where these are empty.
const char kAuditLog[] = R"pb(
  entries {
    id: "au-2"
    actor_id: "ada"
    actor_name: "Ada"
    action: "task.move"
    resource_type: "task"
    resource_id: "7a3e9d21-4b6c-4f1a-8e52-d09c3b7f6a28"
    resource_name: "Session expires too early"
    project_id: "demo"
    details: "todo -> in_progress"
    at { seconds: 1765220000 }
  }
  entries {
    id: "au-1"
    actor_id: "lin"
    actor_name: "Lin"
    action: "task.create"
    resource_type: "task"
    resource_id: "7a3e9d21-4b6c-4f1a-8e52-d09c3b7f6a28"
    project_id: "demo"
    at { seconds: 1765200000 }
  }
)pb";

// A single message, so its fields stand at the top level without a repeated wrapper. The counts
// are typed in, not computed: 2 repositories, 2 pipelines, 2 runners, and 3 users for ada, kim and
// lin. Adding records to the other tables does not change them.
const char kSystemStatus[] = R"pb(
  version: "5.2.0-dev"
  uptime: "3h12m"
  user_count: 3
  repo_count: 2
  pipeline_count: 2
  runner_count: 2
  db_status: "ok"
  current_image: "halvoro/server:dev"
)pb";

// Also a single message; any field not named here keeps its default value.
const char kVaultStatus[] = R"pb(initialized: true version: "1.4.0")pb";

// The project id must equal kSampleProject, which the tests send in their requests. The ids
// env-staging and gate-1 are defined here and used by kPipelines and kReleases. Words without
// quotes, such as GITHUB_FLOW and SQUASH, are enum values and must match the schema's names,
// whereas statuses are free strings in quotes. The threshold is a fraction: the release's coverage
// of 84% is 0.84, above 0.8, which agrees with its passed result.
const char kProjects[] = R"pb(
  projects {
    id: "demo"
    name: "Demo"
    description: "A small sample project"
    slug: "demo"
    repos: "r-web"
    repos: "r-api"
    created_by: "lin"
    created_at { seconds: 1760000000 }
    prefix: "DEMO"
    config {
      methodology: "kanban"
      gitflow {
        id: "gf-1"
        project_id: "demo"
        strategy: GITHUB_FLOW
        production_branch: "main"
        protected_branches: "main"
        feature_prefix: "feature/"
        bugfix_prefix: "bugfix/"
        merge_rules {
          target_branch: "main"
          method: SQUASH
          require_pr: true
          min_approvals: 1
          require_ci_pass: true
        }
      }
      environments {
        id: "env-staging"
        project_id: "demo"
        name: "Staging"
        slug: "staging"
        order: 1
        linked_branch: "main"
        auto_deploy: true
        current_version: "0.3.0"
        deploy_status: "healthy"
      }
      qa_gates {
        id: "gate-1"
        project_id: "demo"
        stage: ON_PR
        check_type: COVERAGE
        name: "Coverage"
        required: true
        blocking: true
        threshold: 0.8
      }
    }
  }
)pb";

// Ties the tables together: task 1 by its full id, pipeline pl-6, environment env-staging and gate
// gate-1. The nested deployment repeats the release's own id in release_id. Its times run forward,
// created at 1765100000, published 10000 seconds later and deployed 1000 seconds after that, and
// version matches current_version of the staging environment.
const char kReleases[] = R"pb(
  releases {
    id: "rel-3"
    project_id: "demo"
    version: "0.3.0"
    title: "Login"
    notes: "Adds the login page."
    tag: "v0.3.0"
    branch: "main"
    status: "published"
    author_id: "lin"
    task_ids: "c41f7a92-5e3b-4d08-a6f1-9b2e7c3d8a14"
    created_at { seconds: 1765100000 }
    published_at { seconds: 1765110000 }
    deployments {
      id: "dep-1"
      release_id: "rel-3"
      environment_id: "env-staging"
      status: "succeeded"
      pipeline_id: "pl-6"
      deployed_by: "lin"
      deployed_at { seconds: 1765111000 }
    }
    qa_results {
      id: "qr-1"
      gate_id: "gate-1"
      pipeline_id: "pl-6"
      status: "passed"
      details: "coverage 84%"
    }
  }
)pb";

// Its length is the 62 in kDocs: 17 bytes of heading, 2 line breaks, 42 bytes of sentence and the
// final line break.
const char kDocGettingStarted[] =
    "# Getting started\n\nClone web, run `make dev`, open localhost.\n";
// 8 + 2 + 35 + 1 = 46 bytes, as kDocs says. The sentence agrees with the staging environment in
// kProjects, which has linked_branch main and auto_deploy set.
const char kDocDeploy[] = "# Deploy\n\nMerging to main deploys to staging.\n";

}  // namespace halvoro::devbackend::sample

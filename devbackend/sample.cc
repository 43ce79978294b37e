/*
 * Builds an in-memory store from the compiled-in sample tables and registers handlers that answer
 * Halvoro calls from it. ServeSampleData makes one store and passes it to five registration
 * functions. These go through on(), which holds the store's mutex while a handler runs, so a
 * handler can look up and edit records without locking. Reads filter lists or find a record by id.
 * Creating, moving, sending, setting and deleting change the store in place, so later calls see
 * the result until the process ends.
 */
#include "devbackend/sample.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/time_util.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "halvoro/v1/admin.pb.h"
#include "halvoro/v1/agent.pb.h"
#include "halvoro/v1/audit.pb.h"
#include "halvoro/v1/cicd.pb.h"
#include "halvoro/v1/common.pb.h"
#include "halvoro/v1/git.pb.h"
#include "halvoro/v1/knowledge.pb.h"
#include "halvoro/v1/messages.pb.h"
#include "halvoro/v1/projects.pb.h"
#include "halvoro/v1/tasks.pb.h"
#include "halvoro/v1/vault.pb.h"

namespace halvoro::devbackend {
namespace {

using google::protobuf::RepeatedPtrField;
using google::protobuf::util::TimeUtil;

// The sample tables are compiled in; one that does not parse is a bug here.
template <typename T>
T parse(const char* text) {
  T record;
  // Text format parsing fails on a syntax error or an unknown field, so a table must be kept in
  // step with its proto message. Store's member initializers call this, so a bad table stops the
  // process while the store is being built, before a handler is registered. The message printed
  // names the message type, not the table.
  if (!google::protobuf::TextFormat::ParseFromString(text, &record)) {
    std::fprintf(stderr, "devbackend: bad sample %s\n",
                 T::descriptor()->name().c_str());
    std::abort();
  }
  return record;
}

// Makes one entry for Store::files, with the path both as map key and inside the response. The
// size is derived from the content in bytes, so it can't drift from the text when a sample is
// edited.
std::pair<std::string, v1::FileResponse> file(const char* path,
                                              std::string_view content) {
  v1::FileResponse f;
  f.set_path(path);
  f.set_content(std::string(content));
  f.set_size(static_cast<int64_t>(content.size()));
  return {path, f};
}

// Everything the sample server knows. Guarded by mu.
struct Store {
  std::mutex mu;
  v1::TaskList tasks = parse<v1::TaskList>(sample::kTasks);
  v1::RepoList repos = parse<v1::RepoList>(sample::kRepos);
  v1::BranchList branches = parse<v1::BranchList>(sample::kBranches);
  v1::CommitList commits = parse<v1::CommitList>(sample::kCommits);
  v1::Diff diff = parse<v1::Diff>(sample::kDiff);
  std::map<std::string, v1::FileResponse> files = {
      file("README.md", sample::kReadme),
      file("src/session.js", sample::kSessionSource)};
  v1::PRList prs = parse<v1::PRList>(sample::kPullRequests);
  v1::PipelineList pipelines = parse<v1::PipelineList>(sample::kPipelines);
  v1::MessageList messages = parse<v1::MessageList>(sample::kMessages);
  v1::DocList docs = parse<v1::DocList>(sample::kDocs);
  // Texts are looked up here by name, while ListDocs answers from the docs table above. A new
  // document needs an entry in both to be listed and readable.
  std::map<std::string, std::string> doc_texts = {
      {"getting-started", sample::kDocGettingStarted},
      {"deploy", sample::kDocDeploy}};
  v1::NoteList notes = parse<v1::NoteList>(sample::kNotes);
  v1::ProblemList problems = parse<v1::ProblemList>(sample::kProblems);
  v1::AuditLogList audit = parse<v1::AuditLogList>(sample::kAuditLog);
  v1::SystemStatus status = parse<v1::SystemStatus>(sample::kSystemStatus);
  v1::VaultSealStatus vault = parse<v1::VaultSealStatus>(sample::kVaultStatus);
  v1::ProjectList projects = parse<v1::ProjectList>(sample::kProjects);
  v1::ReleaseList releases = parse<v1::ReleaseList>(sample::kReleases);
  // Starts empty; notes get in only through SetMemory.
  v1::AgentMemoryList memory;
  // Shared by CreateTask and SetMemory and only ever counted up. If the first call creates a task,
  // the first memory note after it becomes mem-2. A deleted note's number is not used again.
  int next_id = 1;  // for records made here
};

Reply notFound(const std::string& what) {
  return Error(grpc::StatusCode::NOT_FOUND, what + " not found");
}

// The first element of `list` that `match` accepts, or nullptr.
template <typename T, typename Pred>
T* find(RepeatedPtrField<T>* list, Pred match) {
  for (T& item : *list) {
    if (match(item)) return &item;
  }
  return nullptr;
}

// Empty filter values match everything.
bool matches(const std::string& filter, const std::string& value) {
  return filter.empty() || filter == value;
}

// Registers a handler that works on the store under its lock.
template <typename Req, typename Fn>
void on(Backend* backend, const char* method,
        const std::shared_ptr<Store>& store, Fn fn) {
  backend->SetHandler(method,
                      [store, fn](const google::protobuf::Message& request) {
                        // Held until fn has returned, so a find followed by a change, or a count
                        // followed by an add, can't interleave with another call. For the same
                        // reason fn must not lock mu itself, since std::mutex is not recursive.
                        std::lock_guard<std::mutex> lock(store->mu);
                        return fn(*store, static_cast<const Req&>(request));
                      });
}

// Answers a fixed part of the store.
template <typename T>
void constant(Backend* backend, const char* method,
              const std::shared_ptr<Store>& store, T Store::*member) {
  // The request is not looked at, so the base Message type serves for methods with different
  // request types. The member is read at each call, not at registration, through a pointer such as
  // &Store::repos.
  on<google::protobuf::Message>(
      backend, method, store,
      [member](Store& s, const google::protobuf::Message&) {
        return Answer(s.*member);
      });
}

// splitmix64: spreads consecutive numbers over all 64 bits.
uint64_t mix(uint64_t x) {
  // Unsigned arithmetic wraps, which the algorithm relies on. Each step can be undone, so two
  // different inputs never give the same 64-bit result.
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

// A version-4 style id, the same for the same n on every run, whose leading
// characters differ from task to task as random ids do, so the short id a
// task row shows names the new task.
std::string newTaskID(int n) {
  // lo is derived from hi, so n alone decides the whole id and no random source is needed.
  const uint64_t hi = mix(n), lo = mix(hi);
  // Holds 36 characters and the terminating zero: 8+4+4+4+12 hex digits and 4 dashes.
  char id[37];
  // The literal 4 in the third group is the version digit. In the fourth group, masking with
  // 0x3fff and setting 0x8000 forces the variant bits: top bits of 0xffff become bfff and 0
  // becomes 8000, so the group starts with 8, 9, a or b.
  std::snprintf(id, sizeof id, "%08x-%04x-4%03x-%04x-%012llx",
                static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>(hi >> 16) & 0xffff,
                static_cast<unsigned>(hi) & 0xfff,
                0x8000 | (static_cast<unsigned>(lo >> 48) & 0x3fff),
                static_cast<unsigned long long>(lo & 0xffffffffffff));
  return id;
}

// MoveTask accepts these names. It includes "cancelled", for which GetBoard makes no column, so a
// cancelled task leaves the board and its totals but still shows up in ListTasks.
bool knownStatus(const std::string& status) {
  for (const char* known :
       {"backlog", "todo", "in_progress", "review", "done", "cancelled"}) {
    if (status == known) return true;
  }
  return false;
}

void serveTasks(Backend* b, const std::shared_ptr<Store>& store) {
  on<v1::ListTasksRequest>(
      b, "TaskService/ListTasks", store, [](Store& s, const auto& req) {
        v1::TaskList out;
        int skipped = 0;
        for (const v1::Task& t : s.tasks.tasks()) {
          if (!matches(req.project_id(), t.project_id()) ||
              !matches(req.sprint_id(), t.sprint_id()) ||
              !matches(req.status(), t.status()) ||
              !matches(req.assignee_id(), t.assignee_id()) ||
              !matches(req.type(), t.type())) {
            continue;
          }
          // Counts matching tasks only, because the filters come first; a page therefore doesn't
          // depend on tasks that were filtered out. With offset 2 the first two matches see 0 and
          // 1 and are skipped, and the third sees 2 and is kept.
          if (skipped++ < req.offset()) continue;
          // A limit of 0 or less means no limit.
          if (req.limit() > 0 && out.tasks_size() >= req.limit()) break;
          *out.add_tasks() = t;
        }
        return Answer(out);
      });
  on<v1::CreateTaskRequest>(
      b, "TaskService/CreateTask", store, [](Store& s, const auto& req) {
        // Checked before anything is added, so a refused request leaves the list and next_id
        // unchanged.
        if (req.project_id().empty() || req.title().empty()) {
          return Error(grpc::StatusCode::INVALID_ARGUMENT,
                       "project_id and title are required");
        }
        // Numbers run per project, one above the highest in use: a project holding 1, 2 and 7 gets
        // 8 next, and one without tasks starts at 1. The id comes from next_id instead, since
        // numbers repeat across projects.
        int number = 0;
        for (const v1::Task& t : s.tasks.tasks()) {
          if (t.project_id() == req.project_id())
            number = std::max(number, t.number());
        }
        v1::Task* t = s.tasks.add_tasks();
        t->set_id(newTaskID(s.next_id++));
        t->set_project_id(req.project_id());
        t->set_number(number + 1);
        t->set_type(req.type().empty() ? "task" : req.type());
        t->set_status("backlog");
        t->set_title(req.title());
        t->set_description(req.description());
        t->set_priority(req.priority());
        t->set_story_points(req.story_points());
        *t->mutable_labels() = req.labels();
        *t->mutable_created_at() = TimeUtil::GetCurrentTime();
        return Answer(*t);
      });
  on<v1::TaskRequest>(
      b, "TaskService/GetTask", store, [](Store& s, const auto& req) {
        v1::Task* t = find(s.tasks.mutable_tasks(),
                           [&](auto& t) { return t.id() == req.task_id(); });
        return t == nullptr ? notFound("task " + req.task_id()) : Answer(*t);
      });
  on<v1::MoveTaskRequest>(
      b, "TaskService/MoveTask", store, [](Store& s, const auto& req) {
        v1::Task* t = find(s.tasks.mutable_tasks(),
                           [&](auto& t) { return t.id() == req.task_id(); });
        if (t == nullptr) return notFound("task " + req.task_id());
        // Only the name is checked, not the step, so a task may go from any status to any known
        // one. The task is looked up first, so an unknown id is reported even when the status is
        // bad too.
        if (!knownStatus(req.status())) {
          return Error(grpc::StatusCode::INVALID_ARGUMENT,
                       "unknown status \"" + req.status() + "\"");
        }
        t->set_status(req.status());
        *t->mutable_updated_at() = TimeUtil::GetCurrentTime();
        // Copied from updated_at rather than read from the clock again, so the two times are
        // equal.
        if (req.status() == "done") *t->mutable_closed_at() = t->updated_at();
        return Answer(*t);
      });
  on<v1::GetBoardRequest>(
      b, "TaskService/GetBoard", store, [](Store& s, const auto& req) {
        // The board is worked out from the tasks at each call, so it shows moves and new tasks at
        // once. An unknown project gets a board with five empty columns rather than an error.
        v1::BoardState board;
        board.mutable_board()->set_id("board-" + req.project_id());
        board.mutable_board()->set_project_id(req.project_id());
        board.mutable_board()->set_name("Board");
        int order = 0;
        for (const char* status :
             {"backlog", "todo", "in_progress", "review", "done"}) {
          v1::Column* column = board.mutable_board()->add_columns();
          column->set_id(std::string("col-") + status);
          column->set_name(status);
          column->set_status(status);
          column->set_order(order++);
          // The column is placed in the answer twice, in the board's definition and beside its
          // tasks. The copy is taken here because the fields above must be set first.
          v1::ColumnWithTasks* with = board.add_columns();
          *with->mutable_column() = *column;
          for (const v1::Task& t : s.tasks.tasks()) {
            if (t.project_id() != req.project_id() || t.status() != status)
              continue;
            *with->add_tasks() = t;
            // Count and points grow with each task put in this column: tasks of 3 and 5 points
            // give a count of 2 and 8 points. The board's stats add up across columns, and stay
            // unset when no task matches.
            with->set_count(with->count() + 1);
            with->set_points(with->points() + t.story_points());
            board.mutable_stats()->set_total_tasks(board.stats().total_tasks() +
                                                   1);
            if (t.blocked_by_size() > 0) {
              board.mutable_stats()->set_blocked_tasks(
                  board.stats().blocked_tasks() + 1);
            }
          }
        }
        return Answer(board);
      });
}

void serveGit(Backend* b, const std::shared_ptr<Store>& store) {
  // Captures nothing, so handlers can copy it with [=] and use it after serveGit has returned. The
  // store is passed in at each call, already locked.
  auto repoKnown = [](Store& s, const std::string& id) {
    return find(s.repos.mutable_repos(),
                [&](auto& r) { return r.id() == id; }) != nullptr;
  };
  constant(b, "GitService/ListRepos", store, &Store::repos);
  on<v1::RepoRequest>(
      b, "GitService/ListBranches", store, [=](Store& s, const auto& req) {
        // Branches are not kept per repo: each known repo gets the same list, and the id only
        // decides between an answer and NOT_FOUND. GetDiff works the same way.
        return repoKnown(s, req.repo_id()) ? Answer(s.branches)
                                           : notFound("repo " + req.repo_id());
      });
  on<v1::ListCommitsRequest>(
      b, "GitService/ListCommits", store, [=](Store& s, const auto& req) {
        if (!repoKnown(s, req.repo_id()))
          return notFound("repo " + req.repo_id());
        // A copy, because the trimming below would otherwise shorten the store's own list for
        // later calls. Commits are dropped from the end: with 5 commits and a limit of 2, the last
        // three go and the first two stay in table order.
        v1::CommitList out = s.commits;
        while (req.limit() > 0 && out.commits_size() > req.limit())
          out.mutable_commits()->RemoveLast();
        return Answer(out);
      });
  on<v1::DiffRequest>(
      b, "GitService/GetDiff", store, [=](Store& s, const auto& req) {
        return repoKnown(s, req.repo_id()) ? Answer(s.diff)
                                           : notFound("repo " + req.repo_id());
      });
  on<v1::FileRequest>(b, "GitService/GetFileContent", store,
                      [=](Store& s, const auto& req) {
                        auto it = s.files.find(req.path());
                        // An unknown repo and an unknown path give the same reply, which names the
                        // path. The files are shared by the known repos.
                        if (!repoKnown(s, req.repo_id()) || it == s.files.end())
                          return notFound("file " + req.path());
                        return Answer(it->second);
                      });
  on<v1::ListPRsRequest>(b, "GitService/ListPRs", store,
                         [=](Store& s, const auto& req) {
                           if (!repoKnown(s, req.repo_id()))
                             return notFound("repo " + req.repo_id());
                           v1::PRList out;
                           for (const v1::PullRequest& pr : s.prs.prs()) {
                             // The status is the only filter; the repo id is just checked to
                             // exist.
                             if (matches(req.status(), pr.status()))
                               *out.add_prs() = pr;
                           }
                           return Answer(out);
                         });
  on<v1::PRRequest>(
      b, "GitService/GetPR", store, [](Store& s, const auto& req) {
        v1::PullRequest* pr = find(s.prs.mutable_prs(), [&](auto& p) {
          return p.id() == req.pr_id();
        });
        return pr == nullptr ? notFound("pull request " + req.pr_id())
                             : Answer(*pr);
      });
  on<v1::CreatePRRequest>(
      b, "GitService/CreatePR", store, [=](Store& s, const auto& req) {
        if (!repoKnown(s, req.repo_id()))
          return notFound("repo " + req.repo_id());
        if (req.title().empty() || req.head().empty() || req.base().empty()) {
          return Error(grpc::StatusCode::INVALID_ARGUMENT,
                       "title, head and base are required");
        }
        v1::PullRequest* pr = s.prs.add_prs();
        // The new entry is already in the list and counts itself: with 3 pull requests present
        // this one gets number 4 and id "pr-4". That stays unique among those made here because no
        // handler removes pull requests; one that did would need a separate counter.
        pr->set_number(s.prs.prs_size());
        pr->set_id("pr-" + std::to_string(pr->number()));
        pr->set_title(req.title());
        pr->set_body(req.body());
        pr->set_status("open");
        pr->set_head(req.head());
        pr->set_base(req.base());
        *pr->mutable_created_at() = TimeUtil::GetCurrentTime();
        return Answer(*pr);
      });
}

void servePipelinesAndMessages(Backend* b,
                               const std::shared_ptr<Store>& store) {
  on<v1::ListPipelinesRequest>(
      b, "CICDService/ListPipelines", store, [](Store& s, const auto& req) {
        v1::PipelineList out;
        for (const v1::Pipeline& p : s.pipelines.pipelines()) {
          // An unknown repo gives an empty list here, not NOT_FOUND as in the git calls.
          if (matches(req.repo_id(), p.repo_id())) *out.add_pipelines() = p;
        }
        return Answer(out);
      });
  on<v1::PipelineRequest>(
      b, "CICDService/GetPipeline", store, [](Store& s, const auto& req) {
        v1::Pipeline* p = find(s.pipelines.mutable_pipelines(),
                               [&](auto& p) { return p.id() == req.id(); });
        return p == nullptr ? notFound("pipeline " + req.id()) : Answer(*p);
      });
  on<v1::SendMessageRequest>(
      b, "MessageService/SendMessage", store, [](Store& s, const auto& req) {
        if (req.channel().empty() || req.content().empty()) {
          return Error(grpc::StatusCode::INVALID_ARGUMENT,
                       "channel and content are required");
        }
        v1::Message* m = s.messages.add_messages();
        // Numbered by list size after the add, so the fifth message is "m-5". This relies on
        // messages never being removed.
        m->set_id("m-" + std::to_string(s.messages.messages_size()));
        m->set_channel(req.channel());
        m->set_sender_id("agent");
        m->set_sender_type("agent");
        m->set_content(req.content());
        m->set_content_type(req.content_type().empty() ? "text"
                                                       : req.content_type());
        m->set_reply_to(req.reply_to());
        *m->mutable_metadata() = req.metadata();
        *m->mutable_created_at() = TimeUtil::GetCurrentTime();
        return Answer(*m);
      });
  on<v1::GetHistoryRequest>(
      b, "MessageService/GetHistory", store, [](Store& s, const auto& req) {
        // Pointers into the store avoid copying messages that the limit will cut. They hold
        // because the lock is kept and nothing is added before they are read.
        std::vector<const v1::Message*> in_channel;
        for (const v1::Message& m : s.messages.messages()) {
          if (m.channel() == req.channel()) in_channel.push_back(&m);
        }
        // A missing or negative limit falls back to 50, so this call always has a bound, unlike
        // the other lists.
        const size_t limit = req.limit() > 0 ? req.limit() : 50;
        // Keeps the newest additions, still oldest first. With 60 messages and a limit of 50, from
        // is 10, messages 10 to 59 are sent and has_more is true. The size comparison keeps the
        // unsigned subtraction from wrapping on short channels.
        const size_t from =
            in_channel.size() > limit ? in_channel.size() - limit : 0;
        v1::MessageList out;
        for (size_t i = from; i < in_channel.size(); ++i)
          *out.add_messages() = *in_channel[i];
        out.set_has_more(from > 0);
        return Answer(out);
      });
}

void serveAdminAndKnowledge(Backend* b, const std::shared_ptr<Store>& store) {
  constant(b, "AdminService/GetSystemStatus", store, &Store::status);
  constant(b, "AdminService/ListDocs", store, &Store::docs);
  on<v1::DocRequest>(b, "AdminService/GetDoc", store,
                     [](Store& s, const auto& req) {
                       auto it = s.doc_texts.find(req.name());
                       if (it == s.doc_texts.end())
                         return notFound("doc " + req.name());
                       v1::DocContent doc;
                       doc.set_name(req.name());
                       doc.set_content(it->second);
                       return Answer(doc);
                     });
  constant(b, "VaultService/GetSealStatus", store, &Store::vault);
  on<v1::NoteQuery>(
      b, "NotesService/SearchNotes", store, [](Store& s, const auto& req) {
        auto has = [&](const std::string& text) {
          // Plain, case-sensitive substring search. An empty query is found at position 0 of any
          // text, so it matches each note.
          return text.find(req.query()) != std::string::npos;
        };
        v1::NoteList out;
        for (const v1::Note& n : s.notes.notes()) {
          bool hit = has(n.id()) || has(n.title()) || has(n.body());
          for (const std::string& tag : n.tags()) hit = hit || has(tag);
          if (hit && (req.limit() <= 0 || out.notes_size() < req.limit()))
            *out.add_notes() = n;
        }
        return Answer(out);
      });
  on<v1::NoteID>(
      b, "NotesService/GetNote", store, [](Store& s, const auto& req) {
        v1::Note* n = find(s.notes.mutable_notes(),
                           [&](auto& n) { return n.id() == req.id(); });
        return n == nullptr ? notFound("note " + req.id()) : Answer(*n);
      });
  on<v1::NoteID>(b, "NotesService/Backlinks", store,
                 [](Store& s, const auto& req) {
                   v1::NoteList out;
                   for (const v1::Note& n : s.notes.notes()) {
                     for (const std::string& link : n.links()) {
                       if (link == req.id()) {
                         *out.add_notes() = n;
                         // Stops at the first link found, so a note that links to the id twice is
                         // listed once. The id itself isn't checked; an unknown one gives an empty
                         // list.
                         break;
                       }
                     }
                   }
                   return Answer(out);
                 });
  on<v1::ProblemProjectRef>(
      b, "ProblemService/ListProblems", store, [](Store& s, const auto& req) {
        v1::ProblemList out;
        for (const v1::Problem& p : s.problems.problems()) {
          if (matches(req.project_id(), p.project_id()))
            *out.add_problems() = p;
        }
        return Answer(out);
      });
  on<v1::ProblemID>(
      b, "ProblemService/GetProblem", store, [](Store& s, const auto& req) {
        v1::Problem* p = find(s.problems.mutable_problems(),
                              [&](auto& p) { return p.id() == req.id(); });
        return p == nullptr ? notFound("problem " + req.id()) : Answer(*p);
      });
  on<v1::ListAuditLogRequest>(
      b, "AuditService/ListAuditLog", store, [](Store& s, const auto& req) {
        v1::AuditLogList out;
        for (const v1::AuditEntry& e : s.audit.entries()) {
          if (!matches(req.actor_id(), e.actor_id()) ||
              !matches(req.action(), e.action()))
            continue;
          // Once the limit is reached, the loop runs on without adding, so the earliest matches in
          // table order are the ones kept.
          if (req.limit() <= 0 || out.entries_size() < req.limit())
            *out.add_entries() = e;
        }
        out.set_total(out.entries_size());
        return Answer(out);
      });
}

void serveProjectsAndMemory(Backend* b, const std::shared_ptr<Store>& store) {
  constant(b, "ProjectService/ListProjects", store, &Store::projects);
  on<v1::ProjectRequest>(b, "ProjectService/ListReleases", store,
                         [](Store& s, const auto& req) {
                           v1::ReleaseList out;
                           for (const v1::Release& r : s.releases.releases()) {
                             // Compared exactly rather than with matches(), so an empty project id
                             // does not stand for all projects.
                             if (r.project_id() == req.project_id())
                               *out.add_releases() = r;
                           }
                           return Answer(out);
                         });
  on<v1::ReleaseRequest>(
      b, "ProjectService/GetRelease", store, [](Store& s, const auto& req) {
        v1::Release* r = find(s.releases.mutable_releases(),
                              [&](auto& r) { return r.id() == req.id(); });
        return r == nullptr ? notFound("release " + req.id()) : Answer(*r);
      });
  // A memory note is addressed by agent, project and key.
  auto same = [](const v1::AgentMemory& m, const auto& req) {
    return m.agent_id() == req.agent_id() &&
           m.project_id() == req.project_id() && m.key() == req.key();
  };
  on<v1::SetMemoryRequest>(
      b, "AgentMemoryService/SetMemory", store, [=](Store& s, const auto& req) {
        if (req.key().empty())
          return Error(grpc::StatusCode::INVALID_ARGUMENT, "key is required");
        // Sets or replaces: a note with the same agent, project and key is updated in place, so
        // each such triple has at most one note. DeleteMemory and GetMemory depend on that when
        // they stop at the first match.
        v1::AgentMemory* m = find(s.memory.mutable_items(),
                                  [&](auto& m) { return same(m, req); });
        if (m == nullptr) {
          m = s.memory.add_items();
          // Uses the counter rather than the list size because notes can be deleted, and a
          // size-based id could then repeat one still in use.
          m->set_id("mem-" + std::to_string(s.next_id++));
          m->set_agent_id(req.agent_id());
          m->set_project_id(req.project_id());
          m->set_key(req.key());
          *m->mutable_created_at() = TimeUtil::GetCurrentTime();
        }
        // Runs for new and existing notes alike. An update keeps id and created_at but replaces
        // value and category, even with empty ones.
        m->set_value(req.value());
        m->set_category(req.category());
        *m->mutable_updated_at() = TimeUtil::GetCurrentTime();
        return Answer(*m);
      });
  on<v1::GetMemoryRequest>(
      b, "AgentMemoryService/GetMemory", store, [=](Store& s, const auto& req) {
        v1::AgentMemory* m = find(s.memory.mutable_items(),
                                  [&](auto& m) { return same(m, req); });
        return m == nullptr ? notFound("memory " + req.key()) : Answer(*m);
      });
  on<v1::ListMemoryRequest>(
      b, "AgentMemoryService/ListMemory", store, [](Store& s, const auto& req) {
        v1::AgentMemoryList out;
        for (const v1::AgentMemory& m : s.memory.items()) {
          // Agent and project must match exactly, empty values included; only the category acts as
          // an optional filter.
          if (m.agent_id() != req.agent_id() ||
              m.project_id() != req.project_id() ||
              !matches(req.category(), m.category())) {
            continue;
          }
          if (req.limit() <= 0 || out.items_size() < req.limit())
            *out.add_items() = m;
        }
        return Answer(out);
      });
  on<v1::DeleteMemoryRequest>(b, "AgentMemoryService/DeleteMemory", store,
                              [=](Store& s, const auto& req) {
                                auto* items = s.memory.mutable_items();
                                for (int i = 0; i < items->size(); ++i) {
                                  if (same(items->Get(i), req)) {
                                    // Closes the gap and keeps the order of the other notes.
                                    // Returning straight away matters, as the indexes after i have
                                    // shifted. Deleting the same key again gives NOT_FOUND.
                                    items->DeleteSubrange(i, 1);
                                    return Answer(v1::Empty());
                                  }
                                }
                                return notFound("memory " + req.key());
                              });
}

}  // namespace

// The handlers share this one store, so a change made through one service is seen by the others
// that read it. The local pointer goes away on return, and the copies held by the handlers keep
// the store alive. main calls this before it prints the address, so a client that waits for that
// line finds the handlers in place.
void ServeSampleData(Backend* backend) {
  auto store = std::make_shared<Store>();
  serveTasks(backend, store);
  serveGit(backend, store);
  servePipelinesAndMessages(backend, store);
  serveAdminAndKnowledge(backend, store);
  serveProjectsAndMemory(backend, store);
}

}  // namespace halvoro::devbackend

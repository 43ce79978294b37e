// The schema is the contract with a server we never run: these tables hold
// what that server encodes, and the test compares them with the generated
// descriptors field by field. Declaration order matters as much as numbers,
// since the JSON rendering follows it.
#include "proto/schema.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "halvoro/v1/admin.pb.h"
#include "halvoro/v1/agent.pb.h"
#include "halvoro/v1/audit.pb.h"
#include "halvoro/v1/cicd.pb.h"
#include "halvoro/v1/git.pb.h"
#include "halvoro/v1/knowledge.pb.h"
#include "halvoro/v1/messages.pb.h"
#include "halvoro/v1/projects.pb.h"
#include "halvoro/v1/tasks.pb.h"
#include "halvoro/v1/vault.pb.h"

namespace halvoro::schema {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// Each entry: "Name: item; item; ...". Lines that start with spaces continue
// the entry above. A record's item is "number name type", in declaration
// order; a type is a scalar, "repeated T", "map<string,string>", a record
// name, or "enum E".
constexpr char kRecords[] = R"(
Empty:
Task: 1 id string; 2 project_id string; 3 number int32; 4 type string; 5 status string;
    6 title string; 7 description string; 8 ai_prompt string;
    9 acceptance_criteria repeated AcceptanceCriterion; 10 repos repeated string;
    11 files repeated string; 12 branch string; 13 base_branch string; 14 pr_number int32;
    28 linked_commits repeated TaskCommitRef; 15 assignee_id string;
    16 assigned_at google.protobuf.Timestamp; 17 sprint_id string; 18 priority int32;
    19 story_points int32; 20 labels repeated string; 21 parent_id string;
    22 blocked_by repeated string; 23 created_by string;
    24 created_at google.protobuf.Timestamp; 25 updated_at google.protobuf.Timestamp;
    26 due_date google.protobuf.Timestamp; 27 closed_at google.protobuf.Timestamp;
    29 qa_script_path string; 30 qa_type string; 31 docs_path string;
    32 required_capabilities repeated string; 33 assignee_type string
AcceptanceCriterion: 1 id string; 2 description string; 3 auto_check bool;
    4 test_name string; 5 met bool; 6 met_at google.protobuf.Timestamp; 7 met_by string
TaskCommitRef: 1 sha string; 2 message string; 3 author string;
    4 pushed_at google.protobuf.Timestamp
TaskList: 1 tasks repeated Task
TaskRequest: 1 task_id string
ListTasksRequest: 1 project_id string; 2 sprint_id string; 3 status string;
    4 assignee_id string; 5 type string; 6 limit int32; 7 offset int32
CreateTaskRequest: 1 project_id string; 2 title string; 3 description string; 4 type string;
    5 priority int32; 6 story_points int32; 7 labels repeated string;
    8 repos repeated string; 9 files repeated string; 10 parent_id string;
    11 ai_prompt string; 12 base_branch string; 13 blocked_by repeated string;
    14 acceptance_criteria repeated AcceptanceCriterion;
    15 due_date google.protobuf.Timestamp; 16 qa_script_path string; 17 qa_type string;
    18 docs_path string; 19 required_capabilities repeated string
MoveTaskRequest: 1 task_id string; 2 status string
GetBoardRequest: 1 project_id string; 2 sprint_id string
BoardState: 1 board Board; 2 sprint Sprint; 3 columns repeated ColumnWithTasks;
    4 stats BoardStats
Board: 1 id string; 2 project_id string; 3 name string; 4 columns repeated Column;
    5 created_at google.protobuf.Timestamp
Column: 1 id string; 2 name string; 3 status string; 4 wip_limit int32; 5 order int32;
    6 color string
ColumnWithTasks: 1 column Column; 2 tasks repeated Task; 3 count int32; 4 points int32
BoardStats: 1 total_tasks int32; 2 completed_today int32; 3 blocked_tasks int32;
    4 wip_violations repeated string; 5 velocity_this_sprint int32;
    6 by_assignee repeated AssigneeStat
AssigneeStat: 1 assignee_id string; 2 in_progress int32; 3 done int32; 4 blocked int32
Sprint: 1 id string; 2 project_id string; 3 name string; 4 goal string; 5 status string;
    6 start_date google.protobuf.Timestamp; 7 end_date google.protobuf.Timestamp;
    8 planned_points int32; 9 completed_points int32; 10 velocity float;
    11 created_at google.protobuf.Timestamp
RepoRequest: 1 repo_id string
Repo: 1 id string; 2 name string; 3 description string; 4 owner_id string;
    5 is_private bool; 6 default_branch string; 7 clone_url string; 8 grpc_url string;
    9 size_kb int64; 10 stars int32; 11 forks int32;
    12 created_at google.protobuf.Timestamp; 13 updated_at google.protobuf.Timestamp;
    14 namespace string
RepoList: 1 repos repeated Repo
ListReposRequest: 1 owner_id string; 2 limit int32; 3 offset int32
ListCommitsRequest: 1 repo_id string; 2 branch string; 3 limit int32
Commit: 1 sha string; 2 message string; 3 author string; 4 email string;
    5 parent_shas repeated string; 6 timestamp google.protobuf.Timestamp
CommitList: 1 commits repeated Commit
BranchList: 1 branches repeated string
DiffRequest: 1 repo_id string; 2 from string; 3 to string
Diff: 1 unified string; 2 files repeated string
FileRequest: 1 repo_id string; 2 ref string; 3 path string
FileResponse: 1 path string; 2 content bytes; 3 size int64; 4 binary bool
CreatePRRequest: 1 repo_id string; 2 title string; 3 body string; 4 head string;
    5 base string
PullRequest: 1 id string; 2 number int32; 3 title string; 4 body string; 5 status string;
    6 head string; 7 base string; 8 author_id string; 9 merge_sha string;
    10 created_at google.protobuf.Timestamp; 11 merged_at google.protobuf.Timestamp
PRList: 1 prs repeated PullRequest
PRRequest: 1 repo_id string; 2 pr_id string
ListPRsRequest: 1 repo_id string; 2 status string
PipelineRequest: 1 id string
Pipeline: 1 id string; 2 repo_id string; 3 repo_name string; 4 branch string;
    5 commit_sha string; 6 commit_msg string; 7 status string; 8 trigger string;
    9 jobs repeated PipelineJob; 10 created_at google.protobuf.Timestamp;
    11 started_at google.protobuf.Timestamp; 12 finished_at google.protobuf.Timestamp;
    13 project_id string; 14 environment_id string
PipelineJob: 1 id string; 2 name string; 3 status string; 4 runner_id string;
    5 started_at google.protobuf.Timestamp; 6 finished_at google.protobuf.Timestamp
PipelineList: 1 pipelines repeated Pipeline
ListPipelinesRequest: 1 repo_id string; 2 limit int32; 3 offset int32
SendMessageRequest: 1 channel string; 2 content string; 3 content_type string;
    4 reply_to string; 5 metadata map<string,string>
Message: 1 id string; 2 channel string; 3 sender_id string; 4 sender_name string;
    5 sender_type string; 6 content string; 7 content_type string; 8 reply_to string;
    9 metadata map<string,string>; 10 created_at google.protobuf.Timestamp
GetHistoryRequest: 1 channel string; 2 limit int32; 3 before string
MessageList: 1 messages repeated Message; 2 has_more bool
DocRequest: 1 name string
DocContent: 1 name string; 2 content string
DocList: 1 docs repeated DocEntry
DocEntry: 1 name string; 2 size int64
Note: 1 id string; 2 title string; 3 path string; 4 body string; 5 tags repeated string;
    6 links repeated string; 7 updated_at int64
NoteID: 1 id string
NoteQuery: 1 query string; 2 limit int32
NoteList: 1 notes repeated Note
Problem: 1 id string; 2 project_id string; 3 title string; 4 description string;
    5 status string; 6 root_cause string; 7 created_at int64; 8 updated_at int64
ProblemID: 1 id string
ProblemProjectRef: 1 project_id string
ProblemList: 1 problems repeated Problem
VaultSealStatus: 1 sealed bool; 2 initialized bool; 3 version string
ListAuditLogRequest: 1 actor_id string; 2 resource_type string; 3 resource_id string;
    4 project_id string; 5 action string; 6 limit int32; 7 offset int32; 8 org_id string;
    9 team_id string
AuditEntry: 1 id string; 2 actor_id string; 3 actor_name string; 4 action string;
    5 resource_type string; 6 resource_id string; 7 resource_name string;
    8 project_id string; 9 details string; 10 at google.protobuf.Timestamp;
    11 org_id string; 12 team_id string; 13 signature string; 14 signing_key_id string;
    15 prev_hash string
AuditLogList: 1 entries repeated AuditEntry; 2 total int32
SystemStatus: 1 version string; 2 uptime string; 3 user_count int32; 4 repo_count int32;
    5 pipeline_count int32; 6 vault_sealed bool; 7 runner_count int32; 8 db_status string;
    9 current_image string
SetMemoryRequest: 1 agent_id string; 2 project_id string; 3 key string; 4 value string;
    5 category string
GetMemoryRequest: 1 agent_id string; 2 project_id string; 3 key string
DeleteMemoryRequest: 1 agent_id string; 2 project_id string; 3 key string
ListMemoryRequest: 1 agent_id string; 2 project_id string; 3 category string; 4 limit int32
AgentMemory: 1 id string; 2 agent_id string; 3 project_id string; 4 key string;
    5 value string; 6 category string; 7 created_at google.protobuf.Timestamp;
    8 updated_at google.protobuf.Timestamp
AgentMemoryList: 1 items repeated AgentMemory
ProjectRequest: 1 project_id string
Project: 1 id string; 2 name string; 3 description string; 4 slug string;
    5 repos repeated string; 6 is_public bool; 7 avatar_url string; 8 created_by string;
    9 created_at google.protobuf.Timestamp; 10 updated_at google.protobuf.Timestamp;
    11 archived_at google.protobuf.Timestamp; 12 config ProjectConfig; 13 prefix string;
    14 team_id string
ProjectList: 1 projects repeated Project
ProjectConfig: 1 methodology string; 2 gitflow GitFlowConfig;
    3 environments repeated Environment; 4 qa_gates repeated QAGate
GitFlowConfig: 1 id string; 2 project_id string; 3 strategy enum BranchStrategy;
    4 production_branch string; 5 integration_branch string;
    6 protected_branches repeated string; 7 merge_rules repeated MergeRule;
    8 feature_prefix string; 9 bugfix_prefix string; 10 release_prefix string;
    11 hotfix_prefix string; 12 auto_release_branch bool
MergeRule: 1 target_branch string; 2 method enum MergeMethod; 3 require_pr bool;
    4 min_approvals int32; 5 require_ci_pass bool
Environment: 1 id string; 2 project_id string; 3 name string; 4 slug string; 5 order int32;
    6 linked_branch string; 7 runner_labels repeated string; 8 vault_secret_path string;
    9 auto_deploy bool; 10 current_version string; 11 deploy_status string;
    12 deploy_pipeline_ref string; 13 last_deployed_at google.protobuf.Timestamp
QAGate: 1 id string; 2 project_id string; 3 stage enum QAStage;
    4 check_type enum QACheckType; 5 name string; 6 required bool; 7 blocking bool;
    8 pipeline_job_ref string; 9 threshold float; 10 environment_id string
ReleaseRequest: 1 id string
Release: 1 id string; 2 project_id string; 3 version string; 4 title string; 5 notes string;
    6 tag string; 7 branch string; 8 status string; 9 author_id string;
    10 task_ids repeated string; 11 created_at google.protobuf.Timestamp;
    12 published_at google.protobuf.Timestamp; 13 deployments repeated ReleaseDeployment;
    14 qa_results repeated QAGateResult
ReleaseList: 1 releases repeated Release
QAGateResult: 1 id string; 2 gate_id string; 3 pipeline_id string; 4 pr_id string;
    5 status string; 6 details string; 7 evaluated_at google.protobuf.Timestamp
ReleaseDeployment: 1 id string; 2 release_id string; 3 environment_id string;
    4 status string; 5 pipeline_id string; 6 deployed_by string;
    7 deployed_at google.protobuf.Timestamp
)";

// Method items are "name request answer", in declaration order.
constexpr char kServices[] = R"(
NotesService: SearchNotes NoteQuery NoteList; GetNote NoteID Note; Backlinks NoteID NoteList
ProblemService: ListProblems ProblemProjectRef ProblemList; GetProblem ProblemID Problem
ProjectService: ListProjects Empty ProjectList; ListReleases ProjectRequest ReleaseList;
    GetRelease ReleaseRequest Release
VaultService: GetSealStatus Empty VaultSealStatus
AuditService: ListAuditLog ListAuditLogRequest AuditLogList
AdminService: GetSystemStatus Empty SystemStatus; ListDocs Empty DocList; GetDoc DocRequest DocContent
GitService: ListRepos ListReposRequest RepoList; ListBranches RepoRequest BranchList;
    ListCommits ListCommitsRequest CommitList; GetDiff DiffRequest Diff;
    GetFileContent FileRequest FileResponse; ListPRs ListPRsRequest PRList;
    GetPR PRRequest PullRequest; CreatePR CreatePRRequest PullRequest
TaskService: ListTasks ListTasksRequest TaskList; CreateTask CreateTaskRequest Task;
    GetTask TaskRequest Task; MoveTask MoveTaskRequest Task; GetBoard GetBoardRequest BoardState
CICDService: ListPipelines ListPipelinesRequest PipelineList; GetPipeline PipelineRequest Pipeline
MessageService: SendMessage SendMessageRequest Message; GetHistory GetHistoryRequest MessageList
AgentMemoryService: SetMemory SetMemoryRequest AgentMemory; GetMemory GetMemoryRequest AgentMemory;
    ListMemory ListMemoryRequest AgentMemoryList; DeleteMemory DeleteMemoryRequest Empty
AgentService:
)";

// Items are "name number" in declaration order, the form that describe gives for an enum. Changing
// a value's number or place fails the comparison even when the names stay.
constexpr char kEnums[] = R"(
BranchStrategy: GITFLOW 0; GITHUB_FLOW 1; TRUNK_BASED 2
MergeMethod: MERGE 0; SQUASH 1; REBASE 2
QAStage: ON_PUSH 0; ON_PR 1; PRE_MERGE 2; PRE_RELEASE 3; PRE_DEPLOY 4
QACheckType: UNIT_TESTS 0; INTEGRATION_TESTS 1; LINT 2; SECURITY_SCAN 3; AI_REVIEW 4;
    MANUAL_APPROVAL 5; COVERAGE 6; CUSTOM 7
)";

using Table = std::map<std::string, std::vector<std::string>>;

// Strips spaces at both ends and nothing else, so a tab or carriage return would stay. For "  a b
// " the first non-space is at 2 and the last at 4, so the 3 characters "a b" are kept.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  // Without this return an all-space text would pass npos to substr as the start, which throws.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Reads a table in two passes: the first joins continuation lines into whole entries, the second
// splits each entry at its colon and then at semicolons. A name that occurs twice collects the
// items of both entries under one key. Each entry needs a colon, since the text before it becomes
// the key.
Table parseTable(const std::string& text) {
  std::vector<std::string> entries;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Skips blank lines, among them the one that the line break right after the opening of each
    // raw string leaves. It also makes line[0] below valid, since a line that passes has at least
    // one character.
    if (trim(line).empty()) continue;
    if (line[0] == ' ' && !entries.empty()) {
      // The joining space keeps words apart when an item is broken across lines; beside a
      // semicolon it is trimmed away later. The two lines of QACheckType become one entry with
      // eight items this way.
      entries.back() += " " + trim(line);
    } else {
      entries.push_back(line);
    }
  }
  Table table;
  for (const std::string& entry : entries) {
    size_t colon = entry.find(':');
    // Taking the reference creates the key at once, so "Empty:" and "AgentService:" enter the
    // table with an empty list. They would otherwise be missing from the name comparison.
    std::vector<std::string>& items = table[entry.substr(0, colon)];
    std::string rest = entry.substr(colon + 1);
    size_t start = 0;
    // After a closing semicolon start equals the size, where substr still gives an empty text.
    // Once the last item is taken, start is one past the size and the loop ends. In " A 0; B 1"
    // the semicolon is at 4, so the pieces begin at 0 and 5 and give "A 0" and "B 1".
    while (start <= rest.size()) {
      size_t semi = rest.find(';', start);
      if (semi == std::string::npos) semi = rest.size();
      if (std::string item = trim(rest.substr(start, semi - start));
          !item.empty()) {
        items.push_back(item);
      }
      start = semi + 1;
    }
  }
  return table;
}

// Records of our own package go by their short name, others by full name.
std::string typeName(const Descriptor* d) {
  // The prefix keeps a foreign name from being mistaken for one of ours: a time is written
  // google.protobuf.Timestamp, while Task stays plain Task.
  return d->file()->package() == "halvoro.v1" ? d->name() : d->full_name();
}

std::string fieldType(const FieldDescriptor* f) {
  // Maps come first because protobuf models a map field as a repeated record of key and value.
  // Further down, metadata would come out as "repeated" and the name of that entry record instead
  // of "map<string,string>".
  if (f->is_map()) {
    return "map<" + std::string(f->message_type()->map_key()->type_name()) +
           "," + f->message_type()->map_value()->type_name() + ">";
  }
  std::string type;
  // For records and enums type_name() gives only the kind, "message" or "enum", so their own names
  // are taken instead.
  switch (f->type()) {
    case FieldDescriptor::TYPE_MESSAGE:
      type = typeName(f->message_type());
      break;
    case FieldDescriptor::TYPE_ENUM:
      type = "enum " + f->enum_type()->name();
      break;
    default:
      type = f->type_name();
  }
  // The prefix goes on last so that it applies to scalars, records and enums alike, as in
  // "repeated string" and "repeated Task".
  return f->is_repeated() ? "repeated " + type : type;
}

// There is one overload of describe for each kind of declaration, giving items in the form of its
// table. expectMatches selects one through the descriptor type it is instantiated with.
std::vector<std::string> describe(const Descriptor* d) {
  std::vector<std::string> items;
  for (int i = 0; i < d->field_count(); ++i) {
    // field(i) runs in declaration order, not by number. In Task, linked_commits with number 28
    // therefore comes between pr_number 14 and assignee_id 15, just as in the table.
    const FieldDescriptor* f = d->field(i);
    items.push_back(std::to_string(f->number()) + " " + f->name() + " " +
                    fieldType(f));
  }
  return items;
}

// Only name, request and answer are described. Whether a method streams isn't part of the item, so
// the services test checks it apart from the table.
std::vector<std::string> describe(const ServiceDescriptor* s) {
  std::vector<std::string> items;
  for (int i = 0; i < s->method_count(); ++i) {
    const MethodDescriptor* m = s->method(i);
    items.push_back(m->name() + " " + typeName(m->input_type()) + " " +
                    typeName(m->output_type()));
  }
  return items;
}

std::vector<std::string> describe(const EnumDescriptor* e) {
  std::vector<std::string> items;
  for (int i = 0; i < e->value_count(); ++i) {
    items.push_back(e->value(i)->name() + " " +
                    std::to_string(e->value(i)->number()));
  }
  return items;
}

// The schema's own top-level declarations, by name.
template <typename T>
std::map<std::string, const T*> declared() {
  // The map sorts by name, so neither the order of Files() nor that of the tables matters. A file
  // listed twice would go unnoticed here, as its names overwrite themselves.
  std::map<std::string, const T*> found;
  for (const FileDescriptor* file : Files()) {
    // Branches that don't fit T are discarded at compile time; they have to be, since storing a
    // service in a map of records wouldn't compile. A T that is neither record nor service is
    // taken as an enum.
    if constexpr (std::is_same_v<T, Descriptor>) {
      // Only top-level records are visited. The entry records that protobuf generates for map
      // fields are nested in their owner, so they need no line in kRecords.
      for (int i = 0; i < file->message_type_count(); ++i) {
        found[file->message_type(i)->name()] = file->message_type(i);
      }
    } else if constexpr (std::is_same_v<T, ServiceDescriptor>) {
      for (int i = 0; i < file->service_count(); ++i) {
        found[file->service(i)->name()] = file->service(i);
      }
    } else {
      for (int i = 0; i < file->enum_type_count(); ++i) {
        found[file->enum_type(i)->name()] = file->enum_type(i);
      }
    }
  }
  return found;
}

// Takes a map with any kind of value, so it serves both the expected table and the descriptors
// found. The keys come out sorted, which lets the two lists be compared directly.
template <typename T>
std::vector<std::string> names(const std::map<std::string, T>& m) {
  std::vector<std::string> out;
  for (const auto& [name, unused] : m) out.push_back(name);
  return out;
}

// Holds one kind of declaration against its table. The name lists catch what is missing or extra,
// and the loop then compares the items of each name. T can't be deduced from the text, so callers
// have to name it.
template <typename T>
void expectMatches(const char* text) {
  Table want = parseTable(text);
  std::map<std::string, const T*> got = declared<T>();
  // The loop below runs over the table only, so this is the one place where a declaration without
  // a table entry is reported.
  EXPECT_EQ(names(got), names(want)) << "declared names differ";
  for (const auto& [name, items] : want) {
    SCOPED_TRACE(name);
    auto it = got.find(name);
    // A name absent from the schema has already failed above; skipping it avoids reading through
    // the end iterator and lets the other names still be checked.
    if (it == got.end()) continue;
    EXPECT_EQ(describe(it->second), items);
  }
}

TEST(SchemaTest, FilesAreProto3InOnePackage) {
  // A file added to Files() has to be counted here as well.
  ASSERT_EQ(Files().size(), 11u);
  for (const FileDescriptor* file : Files()) {
    SCOPED_TRACE(file->name());
    EXPECT_EQ(file->package(), "halvoro.v1");
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  }
}

TEST(SchemaTest, RecordsMatchTheirTables) {
  expectMatches<Descriptor>(kRecords);
  // The name comparison would accept a record removed from both schema and table; the fixed count
  // doesn't. It also fails when two entries come to share a name, as they merge into one key.
  EXPECT_EQ(parseTable(kRecords).size(), 79u);
}

TEST(SchemaTest, NoFieldHasPresenceOrOneof) {
  for (const auto& [name, record] : declared<Descriptor>()) {
    SCOPED_TRACE(name);
    // A proto3 scalar marked optional gets its presence through a generated oneof, so this count
    // exposes it as well.
    EXPECT_EQ(record->oneof_decl_count(), 0);
    for (int i = 0; i < record->field_count(); ++i) {
      // For Task this means that created_at has presence, while title, a scalar, and
      // acceptance_criteria, a list of records, have none. Map fields count as repeated and have
      // none either.
      const FieldDescriptor* f = record->field(i);
      // Scalars and lists in proto3 carry no presence; only records do.
      EXPECT_EQ(f->has_presence(),
                f->type() == FieldDescriptor::TYPE_MESSAGE && !f->is_repeated())
          << f->name();
    }
  }
}

TEST(SchemaTest, EnumsMatchTheirTables) {
  expectMatches<EnumDescriptor>(kEnums);
}

TEST(SchemaTest, ServicesAndMethodsMatchTheirTables) {
  expectMatches<ServiceDescriptor>(kServices);
  size_t methods = 0;
  // The table can't show streaming, so the flags are checked here, over Services() itself rather
  // than the map from declared().
  for (const ServiceDescriptor* service : Services()) {
    for (int i = 0; i < service->method_count(); ++i) {
      const MethodDescriptor* m = service->method(i);
      EXPECT_FALSE(m->client_streaming() || m->server_streaming())
          << m->full_name();
      ++methods;
    }
  }
  // Counting the vector also reveals a service listed twice, which a map keyed by name hides.
  // AgentService is among the 12 but adds nothing to the 34 methods.
  EXPECT_EQ(Services().size(), 12u);
  EXPECT_EQ(methods, 34u);
}

TEST(SchemaTest, FindMethodTakesCallPaths) {
  const MethodDescriptor* m =
      FindMethod("/halvoro.v1.NotesService/SearchNotes");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->full_name(), "halvoro.v1.NotesService.SearchNotes");
  // In order: two paths that are too short, one without the leading slash, one with a dot where
  // the inner slash belongs, one with an unknown method, one with an extra slash at the end, and
  // one whose service is unknown.
  for (const char* bad :
       {"", "/", "halvoro.v1.NotesService/SearchNotes",
        "/halvoro.v1.NotesService.SearchNotes", "/halvoro.v1.NotesService/Nope",
        "/halvoro.v1.NotesService/SearchNotes/", "/google.protobuf.Nope/X"}) {
    EXPECT_EQ(FindMethod(bad), nullptr) << bad;
  }
}

// linked_commits is declared between pr_number and assignee_id but numbered 28. Both neighbours
// are set too, so the field has to keep its own number in their company.
TEST(SchemaTest, LinkedCommitsKeepsNumber28OnTheWire) {
  v1::Task task;
  task.set_pr_number(3);
  task.add_linked_commits()->set_sha("abc");
  task.set_assignee_id("u");
  // Tag of field 28, length-delimited: (28 << 3) | 2 = 226, a two-byte varint.
  const std::string wire = task.SerializeAsString();
  // As a varint 226 is 0xE2 0x01: the low seven bits, 0x62, with the high bit set, then 1. Next
  // come the length 5 and the nested record: tag 0x0A for field 1, length 3 and "abc". The literal
  // is split because a, b and c are hex digits and would be read as part of \x03. A search is used
  // since the output also holds the two other fields.
  EXPECT_NE(wire.find("\xe2\x01\x05\x0a\x03"
                      "abc"),
            std::string::npos);
  v1::Task back;
  // A failed parse ends the test before linked_commits(0) reads an element that may not exist.
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.linked_commits(0).sha(), "abc");
}

}  // namespace
}  // namespace halvoro::schema

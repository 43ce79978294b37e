/*
 * Opens the gRPC channel to the backend and settles what a call carries and how its failure reads.
 * openChannel() turns the settings into credentials and a channel, on which kxClients() puts the
 * service stubs. Before a call, metadataStatus() tells whether the token, scopes and agent id can
 * be sent as headers and addCallMetadata() writes them, both choosing the token by the same rule.
 * After a failed one, failedCallResult() wraps the text of rpcErrorText() in a tool result. The
 * call observer is kept in a single slot for the whole process.
 */
#include "cmd/mcp/backend/backend.h"

#include <cstdlib>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "google/protobuf/descriptor.h"
#include "grpc/support/log.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"
#include "internal/config/tls.h"

namespace halvoro::mcp {
namespace {

// Indexed by the numeric gRPC status code, so the order is fixed: 5 has to give "NotFound" and 16
// "Unauthenticated". An entry moved or left out would misname the codes after it.
constexpr std::string_view kCodeNames[] = {
    "OK",
    "Canceled",
    "Unknown",
    "InvalidArgument",
    "DeadlineExceeded",
    "NotFound",
    "AlreadyExists",
    "PermissionDenied",
    "ResourceExhausted",
    "FailedPrecondition",
    "Aborted",
    "OutOfRange",
    "Unimplemented",
    "Internal",
    "Unavailable",
    "DataLoss",
    "Unauthenticated",
};

// gRPC's wording for an answer above the receive limit, and ours.
constexpr std::string_view kTooLargeTheirs =
    "Received message larger than max (";
// Ends at the same open bracket as the text it replaces, so the sizes that follow in gRPC's
// message stay in place.
constexpr std::string_view kTooLargeOurs =
    "grpc: received message larger than max (";

void discardLog(gpr_log_func_args*) {}

// Allows space to tilde. Bytes of 0x80 and above fail either way: they are negative where char is
// signed and above 0x7E where it is not, so UTF-8 text is refused. An empty value passes.
bool legalHeaderValue(std::string_view v) {
  for (char c : v) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> credentialsFor(
    const Settings& settings) {
  // Returns before the TLS configuration is read, so a broken one does not matter to an insecure
  // connection.
  if (settings.insecure) return grpc::InsecureChannelCredentials();
  absl::StatusOr<config::TLSConfig> tls = config::ClientTLSConfig();
  if (!tls.ok()) return tls.status();
  return config::Credentials(*tls);
}

// gRPC C++ accepts only 8 KiB of received metadata by default. A server
// whose error text echoes a long argument exceeds that, and the overflow
// failed not just that call but others in flight on the connection. Other
// stacks allow 16 MiB of headers; so do we.
grpc::ChannelArguments channelArguments(bool own_connection) {
  constexpr int kMaxMetadata = 16 << 20;
  grpc::ChannelArguments args;
  // gRPC otherwise lets channels with the same target and arguments share a connection through a
  // global pool.
  if (own_connection) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, kMaxMetadata);
#ifdef GRPC_ARG_ABSOLUTE_MAX_METADATA_SIZE
  // Where gRPC knows this argument it has a hard limit beside the soft one above, and both are
  // raised together.
  args.SetInt(GRPC_ARG_ABSOLUTE_MAX_METADATA_SIZE, kMaxMetadata);
#endif
  return args;
}

}  // namespace

void quietGrpcLogs() {
  // A variable that is set but empty counts as unset; any other value keeps gRPC's own logging.
  const char* verbosity = std::getenv("GRPC_VERBOSITY");
  if (verbosity != nullptr && *verbosity != '\0') return;
  gpr_set_log_function(&discardLog);
}

absl::StatusOr<std::shared_ptr<grpc::Channel>> openChannel(
    const Settings& settings, bool own_connection) {
  absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> creds =
      credentialsFor(settings);
  if (!creds.ok()) {
    return absl::Status(creds.status().code(),
                        "tls config: " + std::string(creds.status().message()));
  }
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(
      settings.addr, *creds, channelArguments(own_connection));
  // A target gRPC cannot use gives a channel that is broken from birth: a
  // new channel is otherwise idle until its first call.
  if (channel == nullptr ||
      channel->GetState(/*try_to_connect=*/false) != GRPC_CHANNEL_IDLE) {
    return absl::InvalidArgumentError("Failed to connect to " + settings.addr +
                                      ": not a valid target address");
  }
  // Nothing has been dialled yet: only the form of the address was judged, and a server that is
  // down shows at the first call.
  return channel;
}

// The stubs share the one channel and each holds a reference to it, so it lives as long as any of
// them.
KxClients kxClients(const std::shared_ptr<grpc::Channel>& channel) {
  return {
      .git = v1::GitService::NewStub(channel),
      .cicd = v1::CICDService::NewStub(channel),
      .task = v1::TaskService::NewStub(channel),
      .project = v1::ProjectService::NewStub(channel),
      .message = v1::MessageService::NewStub(channel),
      .admin = v1::AdminService::NewStub(channel),
      .memory = v1::AgentMemoryService::NewStub(channel),
      .notes = v1::NotesService::NewStub(channel),
      .problem = v1::ProblemService::NewStub(channel),
      .vault = v1::VaultService::NewStub(channel),
      .audit = v1::AuditService::NewStub(channel),
  };
}

namespace {
// A static inside a function is built at its first use, so the slot is ready even for code that
// runs during static initialisation.
CallObserver& observerSlot() {
  static CallObserver observer;
  return observer;
}
}  // namespace

// There is no lock around the slot, so the observer has to be set before calls run on other
// threads.
void setCallObserver(CallObserver observer) {
  observerSlot() = std::move(observer);
}

const CallObserver& callObserver() { return observerSlot(); }

namespace internal {

// Finds the method by its types alone, comparing descriptors by address, and gives
// "Service/Method" without the package. Only services in the files that define the two messages
// are searched.
std::string schemaMethodTaking(const google::protobuf::Descriptor* request,
                               const google::protobuf::Descriptor* response) {
  const google::protobuf::FileDescriptor* files[] = {request->file(),
                                                     response->file()};
  // When both messages come from one file it is searched once; twice would count each match double
  // and turn a unique method into "unknown".
  const size_t file_count = files[0] == files[1] ? 1 : 2;
  const google::protobuf::MethodDescriptor* found = nullptr;
  int matches = 0;
  for (size_t f = 0; f < file_count; ++f) {
    for (int i = 0; i < files[f]->service_count(); ++i) {
      const google::protobuf::ServiceDescriptor* service = files[f]->service(i);
      for (int j = 0; j < service->method_count(); ++j) {
        const google::protobuf::MethodDescriptor* m = service->method(j);
        if (m->input_type() != request || m->output_type() != response)
          continue;
        found = m;
        ++matches;
      }
    }
  }
  // None or several: a pair of types used by two methods cannot tell which was called.
  if (matches != 1) return "unknown";
  return absl::StrCat(found->service()->name(), "/", found->name());
}

}  // namespace internal

ToolResult failedCallResult(const grpc::Status& status) {
  ToolResult result = errorResult(rpcErrorText(status));
  // Set for UNAUTHENTICATED alone; PERMISSION_DENIED means the token was accepted but does not
  // suffice.
  result.token_refused = status.error_code() == grpc::UNAUTHENTICATED;
  return result;
}

void addCallMetadata(const Settings& settings, grpc::ClientContext* ctx,
                     const std::string* caller_token) {
  // The keys are built once, not for every call.
  static const std::string kAuthorization = "authorization",
                           kSource = "x-halvoro-source", kSourceValue = "mcp",
                           kScopes = "x-halvoro-mcp-scopes",
                           kAgentId = "x-halvoro-agent-id";
  // A caller token that is given but empty still wins: the call then goes out without
  // authorization and does not fall back to the token of the settings.
  const std::string& token =
      caller_token != nullptr ? *caller_token : settings.token;
  if (!token.empty()) ctx->AddMetadata(kAuthorization, "Bearer " + token);
  ctx->AddMetadata(kSource, kSourceValue);
  ctx->AddMetadata(kScopes, settings.scopes);
  ctx->AddMetadata(kAgentId, settings.agent_id);
}

// Has to be asked before addCallMetadata(), which writes the values unchecked. The refusal names
// the header but not its value, so a token does not end up in an error text.
grpc::Status metadataStatus(const Settings& settings,
                            const std::string* caller_token) {
  const std::string& token =
      caller_token != nullptr ? *caller_token : settings.token;
  const std::pair<std::string_view, const std::string&> kValues[] = {
      {"authorization", token},
      {"x-halvoro-mcp-scopes", settings.scopes},
      {"x-halvoro-agent-id", settings.agent_id},
  };
  auto refuse = [](std::string_view key, std::string_view problem) {
    return grpc::Status(
        grpc::StatusCode::INTERNAL,
        absl::StrCat("header key \"", std::string(key),
                     "\" contains value with ", std::string(problem)));
  };
  for (const auto& [key, value] : kValues) {
    if (!legalHeaderValue(value))
      return refuse(key, "non-printable ASCII characters");
  }
  // HTTP/2 forbids blanks at either end of a header value, and a peer may
  // drop such a header silently: the call would then go out unauthenticated.
  if (!token.empty() && (token.front() == ' ' || token.back() == ' ')) {
    return refuse("authorization", "leading or trailing white space");
  }
  return grpc::Status::OK;
}

std::string rpcErrorText(const grpc::Status& status) {
  const int code = status.error_code();
  // A code outside the table is shown by number, for example Code(42); the test for negative
  // values comes first, before the cast and the lookup.
  const std::string name =
      code >= 0 && code < static_cast<int>(std::size(kCodeNames))
          ? std::string(kCodeNames[code])
          : absl::StrCat("Code(", code, ")");
  std::string message = status.error_message();
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
      std::string_view(message).starts_with(kTooLargeTheirs)) {
    message.replace(0, kTooLargeTheirs.size(), kTooLargeOurs);
  }
  if (message.size() > kMaxErrorText) {
    size_t cut = kMaxErrorText;
    // Back to the start of a character: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80)
      --cut;
    // Counted before the resize, while the full length is still known. If the limit falls on the
    // third byte of a character, `cut` has moved back by two and those bytes count as dropped. The
    // note comes on top, so the result is somewhat longer than kMaxErrorText.
    const size_t dropped = message.size() - cut;
    message.resize(cut);
    absl::StrAppend(&message, " [... ", dropped, " more bytes cut]");
  }
  return absl::StrCat("rpc error: code = ", name, " desc = ", message);
}

}  // namespace halvoro::mcp

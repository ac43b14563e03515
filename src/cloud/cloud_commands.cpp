/*
 * Fills the command table with the cloud's commands and checks the configured address when the
 * service starts. An entry pairs a command name and a signature text with a handler, which reads
 * its arguments from the call, returns at the first one that fails to decode and hands the rest to
 * a function from the cloud headers. The handlers capture nothing and take the application context
 * from the call, so they hold no reference to anything that exists only during registration.
 * Registration and start do not depend on each other: a bad address neither removes commands nor
 * stops the service.
 */
#include "cloud/cloud_commands.h"

#include "cloud/account.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_generation.h"
#include "cloud/glimra_space.h"
#include "cloud/model_catalogue.h"
#include "cloud/reference_inputs.h"
#include "cloud/result_addresses.h"
#include "support/log.h"

namespace quillory::cloud {

namespace {

// Generation, job lookups, result addresses and reference uploads: independent tasks that may
// wait minutes each, so none queues behind another.
void register_cloud_generation_commands(CommandTable& table) {
  const auto mode = CommandMode::Async;
  table.add("generate_cloud_images", mode, "{request: object} -> any", [](CommandCall& call) -> CommandReply {
    // The decoder runs as part of reading the argument. generate_cloud_images relies on that: it
    // reads required members without testing for them, so it must not be handed the raw argument.
    QY_TRY(request, call.args.required_as<Json>("request", decode_image_generation_request));
    return generate_cloud_images(call.app, std::move(request));
  });
  table.add("get_cloud_image_generation_by_request", mode, "{clientRequestId: string} -> any", [](CommandCall& call) -> CommandReply {
    QY_TRY(id, call.args.string("clientRequestId"));
    return get_cloud_image_generation_by_request(call.app, id);
  });
  table.add("generate_cloud_videos", mode, "{request: object} -> any", [](CommandCall& call) -> CommandReply {
    QY_TRY(request, call.args.required_as<Json>("request", decode_video_generation_request));
    return generate_cloud_videos(call.app, std::move(request));
  });
  table.add("get_cloud_video_status", mode, "{taskId: string, provider?: string, clientRequestId?: string, providerChannelId?: string} -> any", [](CommandCall& call) -> CommandReply {
    QY_TRY(task_id, call.args.string("taskId"));
    // The three optional arguments stay optional on the way down; get_cloud_video_status leaves
    // the absent and blank ones out of its query string.
    QY_TRY(provider, call.args.optional_string("provider"));
    QY_TRY(request_id, call.args.optional_string("clientRequestId"));
    QY_TRY(channel, call.args.optional_string("providerChannelId"));
    return get_cloud_video_status(call.app, task_id, provider, request_id, channel);
  });
  table.add("resolve_ai_image_result_url", mode, "{url: string} -> any", [](CommandCall& call) -> CommandReply {
    QY_TRY(url, call.args.string("url"));
    return resolve_ai_image_result_url(call.app, url);
  });
  table.add("upload_wallet_reference_images", mode, "{sources: string[]} -> any", [](CommandCall& call) -> CommandReply {
    QY_TRY(sources, call.args.required_as<std::vector<std::string>>("sources", json::to_string_list));
    return upload_wallet_reference_images(call.app, sources);
  });
  table.add("create_oss_public_image_urls", mode, "{sources: string[]} -> any", [](CommandCall& call) -> CommandReply {
    QY_TRY(sources, call.args.required_as<std::vector<std::string>>("sources", json::to_string_list));
    return create_oss_public_image_urls(call.app, sources);
  });
  table.add("delete_oss_public_image_urls", mode, "{shareId: string} -> any", [](CommandCall& call) -> CommandReply {
    QY_TRY(share_id, call.args.string("shareId"));
    return delete_oss_public_image_urls(call.app, share_id);
  });
}

}  // namespace

void register_cloud_commands(CommandTable& table) {
  register_cloud_generation_commands(table);
  // Each waits on the cloud (and the Secret Service): tasks of their own, so a slow answer holds
  // back no other call, of the same name or another.
  const auto mode = CommandMode::Async;
  table.add("request_email_verification", mode, "{email: string} -> {challengeId: string, expiresIn: integer, resendAfter: integer}", [](CommandCall& call) -> CommandReply {
    QY_TRY(email, call.args.string("email"));
    return request_email_verification(call.app, email);
  });
  table.add("verify_email_registration", mode, "{email: string, challengeId: string, code: string, displayName?: string} -> {email: string | null, displayName: string | null, wallet: object}", [](CommandCall& call) -> CommandReply {
    // Arguments are read one at a time, so a call with several bad ones reports the first in this
    // order: email, challengeId, code, displayName.
    QY_TRY(email, call.args.string("email"));
    QY_TRY(challenge, call.args.string("challengeId"));
    QY_TRY(code, call.args.string("code"));
    QY_TRY(name, call.args.optional_string("displayName"));
    return verify_email_registration(call.app, email, challenge, code, name);
  });
  // Signing out only touches the Secret Service; one at a time keeps it in call order.
  table.add("sign_out_cloud_account", CommandMode::SyncOffMain, "{} -> null",
            [](CommandCall& call) { return sign_out_cloud_account(call.app); });
  table.add("get_cloud_account", mode, "{} -> {email: string | null, displayName: string | null, wallet: object}", [](CommandCall& call) { return get_cloud_account(call.app); });
  // Handlers that use QY_TRY state CommandReply as their return type, so that the macro's early
  // error and the final reply convert to one type. A handler with a single return can leave it to
  // be deduced.
  table.add("redeem_credit_code", mode, "{code: string} -> {redeemedCredits: string, account: object}", [](CommandCall& call) -> CommandReply {
    QY_TRY(code, call.args.string("code"));
    return redeem_credit_code(call.app, code);
  });
  table.add("get_cloud_credit_usage", mode, "{} -> {items: object[], nextCursor: string | null}",
            [](CommandCall& call) { return get_cloud_credit_usage(call.app); });
  table.add("get_cloud_image_models", mode, "{provider?: string} -> any", [](CommandCall& call) -> CommandReply {
    // Read even though the value is unused, so a provider that fails to decode still fails the
    // call.
    QY_TRY(provider, call.args.optional_string("provider"));
    (void)provider;  // accepted; the catalogue is the same for every provider
    return get_cloud_image_models(call.app);
  });
  table.add("glimra_space_list", mode, "{kind?: string, query?: string} -> any", [](CommandCall& call) -> CommandReply {
    QY_TRY(kind, call.args.optional_string("kind"));
    QY_TRY(query, call.args.optional_string("query"));
    return glimra_space_list(call.app, kind, query);
  });
  table.add("glimra_space_download", mode, "{id: string} -> any", [](CommandCall& call) -> CommandReply {
    QY_TRY(id, call.args.string("id"));
    return glimra_space_download(call.app, id);
  });
  table.add("glimra_space_submit", mode, "{submission: any} -> any", [](CommandCall& call) -> CommandReply {
    // Taken as a plain JSON value without a decoder, in line with "any" in the signature: no shape
    // is checked at this point.
    QY_TRY(submission, call.args.value("submission"));
    return glimra_space_submit(call.app, submission);
  });
}

// Logs a bad base address and still reports success, so a wrong setting costs the cloud calls and
// not the start of the application. The context parameter has no name because only the service's
// own config_ is needed.
Status CloudService::start(AppContext&) {
  // A base address that is not https is refused on every call; say so once here too.
  if (auto ok = check_cloud_base_url(config_.api_base_url); !ok)
    log_info("cloud", "the cloud API address is not an https address; cloud calls will fail");
  return {};
}

}  // namespace quillory::cloud

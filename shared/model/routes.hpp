#pragma once

// Every HTTP route of the API, described once for both halves: its name, method, path (with its
// "{name}" parameters), request body type, answer type, and whether the caller must be signed in.
// The server's route rows take their method and path from here; tovik-typegen writes the web
// client's call table from here, so the client calls a route by its name with typed path
// parameters, body and answer.
//
//   // a server route row (server/routes/*.cpp): the handler and how it runs, nothing else
//   {.route = model::route("messages.send"), .signed_in = &send_message},
//
//   // the web client (web/src/lib/api/client.ts)
//   call('messages.send', { params: { channel_id }, body: { content, nonce, reply_to_id } });
//
// A new route is one entry in `all_routes` below, one handler and one row. `model::route` is
// evaluated by the compiler: a row naming a route that is not listed does not build, and start-up
// refuses a row whose handler kind (signed-in or open) is not the one described.
//
// Bodies are request records of the wire model (requests.hpp) or one of `NoBody` and `FormBody`;
// answers are records of the wire model (or lists of them, or an optional one for null), `NoAnswer`
// or `FileAnswer`. What the wire model has no type for is stated as TypeScript with `Shape`.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "shared/model/channels.hpp"
#include "shared/model/community.hpp"
#include "shared/model/messages.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/responses.hpp"
#include "shared/model/servers.hpp"
#include "shared/model/social.hpp"
#include "shared/model/users.hpp"
#include "shared/model/voice.hpp"

namespace tovik::model {

enum class RouteMethod : std::uint8_t { get, post, put, patch, del };
enum class Access : std::uint8_t { signed_in, open };

constexpr std::string_view method_text(RouteMethod method) {
  switch (method) {
    case RouteMethod::get: return "GET";
    case RouteMethod::post: return "POST";
    case RouteMethod::put: return "PUT";
    case RouteMethod::patch: return "PATCH";
    case RouteMethod::del: return "DELETE";
  }
  return "GET";
}

// What the server's rows read of a route.
struct RouteSpec {
  std::string_view name;  // the client's name of the call: "<area>.<call>"
  RouteMethod method = RouteMethod::get;
  std::string_view path;  // relative to "/api/v1"; "{name}" is one path parameter
  Access access = Access::signed_in;
};

struct NoBody {};      // the request carries no body
struct FormBody {};    // a multipart form (the uploads)
struct NoAnswer {};    // nothing the client reads (204, or an answer it does not use)
struct FileAnswer {};  // bytes, which the client fetches by the route's address

// A compile-time text, so a TypeScript type can be a template argument.
template <std::size_t N>
struct FixedText {
  char text[N]{};
  constexpr FixedText(const char (&from)[N]) { std::copy_n(from, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A body or answer the wire model has no type for, written as its TypeScript type.
template <FixedText TypeScript>
struct Shape {
  static constexpr std::string_view type_script = TypeScript.view();
};
using AnyJson = Shape<"unknown">;

template <class BodyType, class AnswerType>
struct Route {
  using Body = BodyType;
  using Answer = AnswerType;
  RouteSpec spec;
};

namespace route_list {
using enum RouteMethod;
using enum Access;
template <class Body, class Answer>
using R = Route<Body, Answer>;
template <class T>
using List = std::vector<T>;

// Calls `visit` with every route's description at once, each typed with its body and its answer:
//   model::all_routes([](const auto&... described) { ... });
// A function rather than a tuple of the descriptions: g++ took about eight seconds to compile a
// tuple of this many elements in every file that includes this header.
template <class Visit>
constexpr decltype(auto) all_routes(Visit&& visit) {
  // clang-format off
  return visit(
  // The session: sign-up, sign-in, the profile, the account.
  R<RegisterRequest, AuthResponse>{"auth.register", post, "/auth/register", open},
  R<LoginRequest, LoginResponse>{"auth.login", post, "/auth/login", open},
  R<NoBody, Shape<"{ token: string }">>{"auth.refresh", post, "/auth/refresh", open},
  R<NoBody, NoAnswer>{"auth.forgetBrowserSession", del, "/auth/refresh", open},
  R<RequestResetRequest, AnyJson>{"auth.requestPasswordReset", post, "/auth/request-reset", open},
  R<ResetPasswordRequest, AnyJson>{"auth.resetPassword", post, "/auth/reset-password", open},
  R<VerifyEmailRequest, User>{"auth.verifyEmail", post, "/auth/verify-email", signed_in},
  R<NoBody, Shape<"{ message: string }">>{"auth.resendVerification", post, "/auth/resend-verification", signed_in},
  R<NoBody, User>{"auth.me", get, "/auth/me", signed_in},
  R<UpdateProfileRequest, User>{"auth.updateProfile", patch, "/auth/me", signed_in},
  R<ChangePasswordRequest, AuthResponse>{"auth.changePassword", post, "/auth/change-password", signed_in},
  R<NoBody, NoAnswer>{"auth.deleteAccount", del, "/auth/delete-account", signed_in},
  // Sign-in through an outside provider.
  R<OAuthExchangeRequest, LoginResponse>{"auth.oauthExchange", post, "/auth/oauth/exchange", open},
  R<NoBody, FileAnswer>{"auth.oauthGoogleCallback", get, "/auth/oauth/google/callback", open},
  R<NoBody, FileAnswer>{"auth.oauthGithubCallback", get, "/auth/oauth/github/callback", open},
  R<NoBody, FileAnswer>{"auth.oauthSteamCallback", get, "/auth/oauth/steam/callback", open},
  R<NoBody, FileAnswer>{"auth.oauthStart", get, "/auth/oauth/{provider}", open},
  // Two-factor sign-in.
  R<NoBody, TwoFactorSetupResponse>{"auth.setup2FA", post, "/auth/2fa/setup", signed_in},
  R<TwoFactorEnableRequest, RecoveryCodesResponse>{"auth.enable2FA", post, "/auth/2fa/enable", signed_in},
  R<TwoFactorDisableRequest, TwoFactorDisableResponse>{"auth.disable2FA", post, "/auth/2fa/disable", signed_in},
  R<TwoFactorEnableRequest, RecoveryCodesResponse>{"auth.regenerateRecoveryCodes", post, "/auth/2fa/regenerate", signed_in},
  R<NoBody, TwoFactorStatusResponse>{"auth.twoFactorStatus", get, "/auth/2fa/status", signed_in},
  R<TwoFactorVerifyRequest, LoginResponse>{"auth.verify2FA", post, "/auth/2fa/verify", open},
  // The operators' calls, the update feed and the diagnostics.
  R<AnnounceRequest, AnyJson>{"admin.announce", post, "/admin/announce", open},
  R<SetBotAvatarRequest, NoAnswer>{"admin.setBotAvatar", post, "/admin/bot-avatar", signed_in},
  R<NoBody, AnyJson>{"updates.manifest", get, "/update.json", open},
  R<Shape<"Record<string, unknown>">, NoAnswer>{"diagnostics.postStreamSession", post, "/diagnostics/stream-session", signed_in},
  R<NoBody, NoAnswer>{"gateway.connect", get, "/ws", open},
  // The user's own settings and badges.
  R<NoBody, UserSettings>{"settings.getMine", get, "/users/me/settings", signed_in},
  R<UpdateSettingsRequest, UserSettings>{"settings.updateMine", put, "/users/me/settings", signed_in},
  R<NoBody, BadgesResponse>{"badges.mine", get, "/users/me/badges", signed_in},
  R<NoBody, BadgesResponse>{"badges.ofUser", get, "/users/{user_id}/badges", signed_in},
  // Servers, the rail layout, members and invites.
  R<NoBody, List<Server>>{"servers.list", get, "/servers", signed_in},
  R<CreateServerRequest, Server>{"servers.create", post, "/servers", signed_in},
  R<ReorderServerRequest, NoAnswer>{"servers.reorder", put, "/servers/reorder", signed_in},
  R<UpdateServerRequest, Server>{"servers.update", patch, "/servers/{id}", signed_in},
  R<NoBody, NoAnswer>{"servers.delete", del, "/servers/{id}", signed_in},
  R<NoBody, ServerLayout>{"servers.getLayout", get, "/servers/layout", signed_in},
  R<PutLayoutRequest, ServerLayout>{"servers.saveLayout", put, "/servers/layout", signed_in},
  R<NoBody, List<ServerMember>>{"servers.getMembers", get, "/servers/{id}/members", signed_in},
  R<NoBody, NoAnswer>{"servers.leave", del, "/servers/{id}/members/me", signed_in},
  R<UpdateMemberRolesRequest, AnyJson>{"servers.updateMemberRoles", patch, "/servers/{id}/members/{user_id}/roles", signed_in},
  R<NoBody, NoAnswer>{"servers.kickMember", del, "/servers/{id}/members/{user_id}", signed_in},
  R<JoinServerRequest, JoinServerResponse>{"servers.join", post, "/servers/join", signed_in},
  R<NoBody, InvitePreview>{"servers.invitePreview", get, "/invites/{code}/preview", signed_in},
  R<NoBody, AnyJson>{"servers.publicInvitePreview", get, "/invites/{code}/public-preview", open},
  R<NoBody, List<InviteWithCreator>>{"servers.listInvites", get, "/servers/{id}/invites", signed_in},
  R<CreateInviteRequest, Invite>{"servers.createInvite", post, "/servers/{id}/invites", signed_in},
  R<NoBody, NoAnswer>{"servers.deleteInvite", del, "/servers/{id}/invites/{invite_id}", signed_in},
  // Roles.
  R<NoBody, List<Role>>{"roles.list", get, "/servers/{id}/roles", signed_in},
  R<CreateRoleRequest, Role>{"roles.create", post, "/servers/{id}/roles", signed_in},
  R<UpdateRoleRequest, Role>{"roles.update", patch, "/roles/{role_id}", signed_in},
  R<NoBody, NoAnswer>{"roles.delete", del, "/roles/{role_id}", signed_in},
  R<ReorderRolesRequest, NoAnswer>{"roles.reorder", put, "/servers/{id}/roles/reorder", signed_in},
  // Categories and channels.
  R<NoBody, List<Category>>{"categories.list", get, "/servers/{server_id}/categories", signed_in},
  R<CreateCategoryRequest, Category>{"categories.create", post, "/servers/{server_id}/categories", signed_in},
  R<ReorderCategoryRequest, NoAnswer>{"categories.reorder", put, "/servers/{server_id}/categories/reorder", signed_in},
  R<UpdateCategoryRequest, Category>{"categories.update", patch, "/categories/{category_id}", signed_in},
  R<NoBody, NoAnswer>{"categories.delete", del, "/categories/{category_id}", signed_in},
  R<NoBody, List<Channel>>{"channels.list", get, "/servers/{server_id}/channels", signed_in},
  R<CreateChannelRequest, Channel>{"channels.create", post, "/servers/{server_id}/channels", signed_in},
  R<ReorderChannelRequest, NoAnswer>{"channels.reorder", put, "/servers/{server_id}/channels/reorder", signed_in},
  R<UpdateChannelRequest, Channel>{"channels.update", patch, "/channels/{channel_id}", signed_in},
  R<NoBody, NoAnswer>{"channels.delete", del, "/channels/{channel_id}", signed_in},
  R<NoBody, List<ChannelOverride>>{"channels.listOverrides", get, "/channels/{channel_id}/overrides", signed_in},
  R<UpdateChannelOverrideRequest, NoAnswer>{"channels.setOverride", put, "/channels/{channel_id}/overrides/{role_id}", signed_in},
  R<NoBody, NoAnswer>{"channels.deleteOverride", del, "/channels/{channel_id}/overrides/{role_id}", signed_in},
  // Messages, pins, reactions, polls, attachments.
  R<NoBody, List<Message>>{"messages.list", get, "/channels/{channel_id}/messages", signed_in},
  R<SendMessageRequest, Message>{"messages.send", post, "/channels/{channel_id}/messages", signed_in},
  R<EditMessageRequest, AnyJson>{"messages.edit", patch, "/channels/{channel_id}/messages/{message_id}", signed_in},
  R<NoBody, NoAnswer>{"messages.delete", del, "/channels/{channel_id}/messages/{message_id}", signed_in},
  R<NoBody, List<Message>>{"messages.listPinned", get, "/channels/{channel_id}/pins", signed_in},
  R<NoBody, NoAnswer>{"messages.pin", post, "/channels/{channel_id}/messages/{message_id}/pin", signed_in},
  R<NoBody, NoAnswer>{"messages.unpin", del, "/channels/{channel_id}/messages/{message_id}/pin", signed_in},
  R<NoBody, List<MessageReaction>>{"reactions.toggle", put, "/channels/{channel_id}/messages/{message_id}/reactions/{emoji}", signed_in},
  R<CreatePollRequest, Message>{"polls.create", post, "/channels/{channel_id}/poll", signed_in},
  R<VoteRequest, PollData>{"polls.vote", post, "/polls/{message_id}/vote", signed_in},
  R<NoBody, PollData>{"polls.close", post, "/polls/{message_id}/close", signed_in},
  R<FormBody, Message>{"attachments.upload", post, "/channels/{channel_id}/upload", signed_in},
  R<NoBody, FileAnswer>{"attachments.download", get, "/attachments/{attachment_id}", signed_in},
  R<NoBody, FileAnswer>{"images.get", get, "/images/{folder}/{name}", open},
  R<NoBody, FileAnswer>{"images.proxy", get, "/proxy-image", signed_in},
  R<LinkPreviewRequest, std::optional<LinkPreviewData>>{"linkPreview.fetch", post, "/link-preview", signed_in},
  R<NoBody, Shape<"{ data: unknown[] }">>{"giphy.search", get, "/giphy/search", signed_in},
  R<NoBody, AttestedConfigResponse>{"ai.attestedConfig", get, "/ai/attested/config", open},
  R<AnyJson, AnyJson>{"ai.attestedChat", post, "/ai/attested/chat", signed_in},
  // Reports and read markers.
  R<CreateReportRequest, AnyJson>{"reports.create", post, "/reports", signed_in},
  R<NoBody, List<Report>>{"reports.list", get, "/reports", signed_in},
  R<UpdateReportStatusRequest, AnyJson>{"reports.updateStatus", patch, "/reports/{id}", signed_in},
  R<NoBody, Shape<"Record<string, number>">>{"readMarkers.list", get, "/read-markers", signed_in},
  R<UpdateReadMarkerRequest, AnyJson>{"readMarkers.set", put, "/read-markers", signed_in},
  // Voice and streams.
  R<VoiceTokenRequest, VoiceTokenResponse>{"voice.getToken", post, "/voice/token", signed_in},
  R<ScreenShareTokenRequest, VoiceTokenResponse>{"voice.getScreenShareToken", post, "/voice/screen-share-token", signed_in},
  R<ScreenShareTokenRequest, VoiceTokenResponse>{"voice.getPreviewToken", post, "/voice/preview-token", signed_in},
  R<NoBody, List<VoiceState>>{"voice.getStates", get, "/servers/{server_id}/voice-states", signed_in},
  R<MoveVoiceMemberRequest, NoAnswer>{"voice.moveMember", post, "/servers/{server_id}/voice/move", signed_in},
  R<StreamPresenceRequest, NoAnswer>{"streamPresence.create", post, "/stream-presence", signed_in},
  R<NoBody, NoAnswer>{"streamPresence.remove", del, "/stream-presence", signed_in},
  // Direct messages and friends.
  R<NoBody, List<DmChannelResponse>>{"dms.list", get, "/dms", signed_in},
  R<CreateDmRequest, DmChannelResponse>{"dms.create", post, "/dms", signed_in},
  R<NoBody, List<DmChannelResponse>>{"dms.requests", get, "/dms/requests", signed_in},
  R<NoBody, List<DmChannelResponse>>{"dms.blocked", get, "/dms/blocked", signed_in},
  R<NoBody, DmChannelResponse>{"dms.accept", post, "/dms/{dm_id}/accept", signed_in},
  R<NoBody, NoAnswer>{"dms.reportSpam", post, "/dms/{dm_id}/report-spam", signed_in},
  R<NoBody, DmChannelResponse>{"dms.unblock", post, "/dms/{dm_id}/unblock", signed_in},
  R<BotMessageRequest, Message>{"dms.postBotMessage", post, "/dms/{dm_id}/bot-message", signed_in},
  R<NoBody, List<Friendship>>{"friends.list", get, "/friends", signed_in},
  R<NoBody, List<Friendship>>{"friends.pending", get, "/friends/pending", signed_in},
  R<NoBody, List<Friendship>>{"friends.outgoing", get, "/friends/outgoing", signed_in},
  R<FriendRequest, NoAnswer>{"friends.request", post, "/friends/request", signed_in},
  R<NoBody, NoAnswer>{"friends.accept", post, "/friends/{user_id}/accept", signed_in},
  R<NoBody, NoAnswer>{"friends.reject", post, "/friends/{user_id}/reject", signed_in},
  R<NoBody, NoAnswer>{"friends.remove", del, "/friends/{user_id}", signed_in},
  // Soundboard clips and scheduled events.
  R<NoBody, List<SoundboardSound>>{"soundboard.list", get, "/servers/{id}/soundboard", signed_in},
  R<FormBody, SoundboardSound>{"soundboard.create", post, "/servers/{id}/soundboard", signed_in},
  // The server reads this body key by key (each refusal names its key), not through the wire model.
  R<Shape<"{ name?: string; emoji?: string; volume?: number; norm_gain?: number | null }">, SoundboardSound>{
      "soundboard.update", patch, "/soundboard/{sound_id}", signed_in},
  R<NoBody, NoAnswer>{"soundboard.delete", del, "/soundboard/{sound_id}", signed_in},
  R<NoBody, FileAnswer>{"soundboard.audio", get, "/soundboard/{sound_id}/audio", signed_in},
  R<NoBody, List<ScheduledEvent>>{"events.list", get, "/servers/{id}/events", signed_in},
  R<CreateScheduledEventRequest, ScheduledEvent>{"events.create", post, "/servers/{id}/events", signed_in},
  R<NoBody, ScheduledEvent>{"events.get", get, "/events/{event_id}", signed_in},
  R<UpdateScheduledEventRequest, ScheduledEvent>{"events.update", patch, "/events/{event_id}", signed_in},
  R<NoBody, NoAnswer>{"events.delete", del, "/events/{event_id}", signed_in},
  R<NoBody, NoAnswer>{"events.rsvp", put, "/events/{event_id}/rsvp", signed_in},
  R<NoBody, NoAnswer>{"events.unrsvp", del, "/events/{event_id}/rsvp", signed_in});
  // clang-format on
}
}  // namespace route_list

using route_list::all_routes;

inline constexpr std::size_t route_count = all_routes([](const auto&... described) { return sizeof...(described); });

// What the server reads of each route, in the order of `all_routes`.
inline constexpr std::array<RouteSpec, route_count> route_specs =
    all_routes([](const auto&... described) { return std::array<RouteSpec, route_count>{described.spec...}; });

// The description named `name`. Evaluated by the compiler, so an unknown name fails the build.
consteval const RouteSpec* route(std::string_view name) {
  for (const RouteSpec& spec : route_specs) {
    if (spec.name == name) return &spec;
  }
  throw "no route of this name in all_routes (shared/model/routes.hpp)";
}

}  // namespace tovik::model

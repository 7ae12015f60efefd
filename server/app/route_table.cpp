#include "server/app/route_table.hpp"

#include "server/routes/admin.hpp"
#include "server/routes/ai.hpp"
#include "server/routes/attachments.hpp"
#include "server/routes/auth.hpp"
#include "server/routes/badges.hpp"
#include "server/routes/categories.hpp"
#include "server/routes/channels.hpp"
#include "server/routes/diagnostics.hpp"
#include "server/routes/dms.hpp"
#include "server/routes/events.hpp"
#include "server/routes/friends.hpp"
#include "server/routes/giphy.hpp"
#include "server/routes/link_preview.hpp"
#include "server/routes/messages.hpp"
#include "server/routes/oauth.hpp"
#include "server/routes/polls.hpp"
#include "server/routes/reactions.hpp"
#include "server/routes/read_markers.hpp"
#include "server/routes/reports.hpp"
#include "server/routes/roles.hpp"
#include "server/routes/servers.hpp"
#include "server/routes/soundboard.hpp"
#include "server/routes/stream_presence.hpp"
#include "server/routes/two_factor.hpp"
#include "server/routes/update_proxy.hpp"
#include "server/routes/user_settings.hpp"
#include "server/routes/voice.hpp"
#include "server/gateway/handler.hpp"

namespace tovik::routes {
namespace {

using http::Method;

constexpr std::size_t default_body_limit = 26'214'400;
constexpr std::size_t soundboard_body_limit = 2'097'152;

const http::RouteSpec table[] = {
    {Method::post, "/diagnostics/stream-session", &diagnostics::post_stream_session, false, default_body_limit, false},
    {Method::get, "/update.json", &update_proxy::update_json, false, default_body_limit, false},
    {Method::post, "/auth/register", &auth::register_user, true, default_body_limit, false},
    {Method::post, "/auth/login", &auth::login, true, default_body_limit, false},
    {Method::post, "/auth/refresh", &auth::refresh_token, true, default_body_limit, false},
    {Method::post, "/auth/request-reset", &auth::request_reset, true, default_body_limit, false},
    {Method::post, "/auth/reset-password", &auth::reset_password, true, default_body_limit, false},
    {Method::get, "/auth/oauth/{provider}", &oauth::oauth_start, true, default_body_limit, false},
    {Method::get, "/auth/oauth/google/callback", &oauth::google_callback, true, default_body_limit, false},
    {Method::get, "/auth/oauth/github/callback", &oauth::github_callback, true, default_body_limit, false},
    {Method::get, "/auth/oauth/steam/callback", &oauth::steam_callback, true, default_body_limit, false},
    {Method::get, "/auth/oauth/poll", &oauth::oauth_poll, true, default_body_limit, false},
    {Method::post, "/auth/verify-email", &auth::verify_email, true, default_body_limit, false},
    {Method::post, "/auth/resend-verification", &auth::resend_verification, true, default_body_limit, false},
    {Method::get, "/auth/me", &auth::me, true, default_body_limit, false},
    {Method::patch, "/auth/me", &auth::update_profile, true, default_body_limit, false},
    {Method::post, "/auth/change-password", &auth::change_password, true, default_body_limit, false},
    {Method::del, "/auth/delete-account", &auth::delete_account, true, default_body_limit, false},
    {Method::post, "/auth/2fa/setup", &two_factor::setup, true, default_body_limit, false},
    {Method::post, "/auth/2fa/enable", &two_factor::enable, true, default_body_limit, false},
    {Method::post, "/auth/2fa/disable", &two_factor::disable, true, default_body_limit, false},
    {Method::post, "/auth/2fa/regenerate", &two_factor::regenerate, true, default_body_limit, false},
    {Method::get, "/auth/2fa/status", &two_factor::status, true, default_body_limit, false},
    {Method::post, "/auth/2fa/verify", &two_factor::verify, true, default_body_limit, false},
    {Method::post, "/admin/announce", &admin::announce, false, default_body_limit, false},
    {Method::post, "/admin/bot-avatar", &admin::set_bot_avatar, false, default_body_limit, false},
    {Method::get, "/users/me/settings", &user_settings::get_my_settings, false, default_body_limit, false},
    {Method::put, "/users/me/settings", &user_settings::update_my_settings, false, default_body_limit, false},
    {Method::get, "/servers", &servers::list_servers, false, default_body_limit, false},
    {Method::post, "/servers", &servers::create_server, false, default_body_limit, false},
    {Method::put, "/servers/reorder", &servers::reorder_servers, false, default_body_limit, false},
    {Method::get, "/servers/layout", &servers::get_layout, false, default_body_limit, false},
    {Method::put, "/servers/layout", &servers::put_layout, false, default_body_limit, false},
    {Method::post, "/servers/join", &servers::join_server, false, default_body_limit, false},
    {Method::get, "/invites/{code}/preview", &servers::invite_preview, false, default_body_limit, false},
    {Method::get, "/invites/{code}/public-preview", &servers::public_invite_preview, false, default_body_limit, false},
    {Method::patch, "/servers/{id}", &servers::update_server, false, default_body_limit, false},
    {Method::del, "/servers/{id}", &servers::delete_server, false, default_body_limit, false},
    {Method::get, "/servers/{id}/members", &servers::list_members, false, default_body_limit, false},
    {Method::del, "/servers/{id}/members/me", &servers::leave_server, false, default_body_limit, false},
    {Method::get, "/servers/{id}/invites", &servers::list_invites, false, default_body_limit, false},
    {Method::post, "/servers/{id}/invites", &servers::create_invite, false, default_body_limit, false},
    {Method::del, "/servers/{id}/invites/{invite_id}", &servers::delete_invite, false, default_body_limit, false},
    {Method::get, "/servers/{id}/roles", &roles::list_roles, false, default_body_limit, false},
    {Method::post, "/servers/{id}/roles", &roles::create_role, false, default_body_limit, false},
    {Method::patch, "/roles/{role_id}", &roles::update_role, false, default_body_limit, false},
    {Method::del, "/roles/{role_id}", &roles::delete_role, false, default_body_limit, false},
    {Method::put, "/servers/{id}/roles/reorder", &roles::reorder_roles, false, default_body_limit, false},
    {Method::patch, "/servers/{id}/members/{user_id}/roles", &servers::update_member_roles, false, default_body_limit, false},
    {Method::del, "/servers/{id}/members/{user_id}", &servers::kick_member, false, default_body_limit, false},
    {Method::get, "/servers/{server_id}/categories", &categories::list_categories, false, default_body_limit, false},
    {Method::post, "/servers/{server_id}/categories", &categories::create_category, false, default_body_limit, false},
    {Method::put, "/servers/{server_id}/categories/reorder", &categories::reorder_category, false, default_body_limit, false},
    {Method::patch, "/categories/{category_id}", &categories::update_category, false, default_body_limit, false},
    {Method::del, "/categories/{category_id}", &categories::delete_category, false, default_body_limit, false},
    {Method::get, "/servers/{server_id}/channels", &channels::list_channels, false, default_body_limit, false},
    {Method::post, "/servers/{server_id}/channels", &channels::create_channel, false, default_body_limit, false},
    {Method::put, "/servers/{server_id}/channels/reorder", &channels::reorder_channel, false, default_body_limit, false},
    {Method::patch, "/channels/{channel_id}", &channels::update_channel, false, default_body_limit, false},
    {Method::del, "/channels/{channel_id}", &channels::delete_channel, false, default_body_limit, false},
    {Method::get, "/channels/{channel_id}/overrides", &channels::list_channel_overrides, false, default_body_limit, false},
    {Method::put, "/channels/{channel_id}/overrides/{role_id}", &channels::set_channel_override, false, default_body_limit, false},
    {Method::del, "/channels/{channel_id}/overrides/{role_id}", &channels::delete_channel_override, false, default_body_limit, false},
    {Method::get, "/channels/{channel_id}/messages", &messages::list_messages, false, default_body_limit, false},
    {Method::post, "/channels/{channel_id}/messages", &messages::send_message, false, default_body_limit, false},
    {Method::patch, "/channels/{channel_id}/messages/{message_id}", &messages::edit_message, false, default_body_limit, false},
    {Method::del, "/channels/{channel_id}/messages/{message_id}", &messages::delete_message, false, default_body_limit, false},
    {Method::get, "/channels/{channel_id}/pins", &messages::list_pinned, false, default_body_limit, false},
    {Method::post, "/channels/{channel_id}/messages/{message_id}/pin", &messages::pin_message, false, default_body_limit, false},
    {Method::del, "/channels/{channel_id}/messages/{message_id}/pin", &messages::unpin_message, false, default_body_limit, false},
    {Method::put, "/channels/{channel_id}/messages/{message_id}/reactions/{emoji}", &reactions::toggle_reaction, false, default_body_limit, false},
    {Method::post, "/channels/{channel_id}/poll", &polls::create_poll, false, default_body_limit, false},
    {Method::post, "/polls/{message_id}/vote", &polls::vote, false, default_body_limit, false},
    {Method::post, "/polls/{message_id}/close", &polls::close_poll, false, default_body_limit, false},
    {Method::post, "/channels/{channel_id}/upload", &attachments::upload_file, false, default_body_limit, false},
    {Method::get, "/attachments/{attachment_id}", &attachments::download_file, false, default_body_limit, false},
    {Method::get, "/ai/attested/config", &ai::attested_config, false, default_body_limit, false},
    {Method::post, "/ai/attested/chat", &ai::attested_chat, false, default_body_limit, false},
    {Method::post, "/reports", &reports::create_report, false, default_body_limit, false},
    {Method::get, "/reports", &reports::list_reports, false, default_body_limit, false},
    {Method::get, "/read-markers", &read_markers::get_my_read_markers, false, default_body_limit, false},
    {Method::put, "/read-markers", &read_markers::update_my_read_marker, false, default_body_limit, false},
    {Method::patch, "/reports/{id}", &reports::update_report_status, false, default_body_limit, false},
    {Method::post, "/link-preview", &link_preview::fetch_link_preview, false, default_body_limit, false},
    {Method::get, "/proxy-image", &link_preview::proxy_image, false, default_body_limit, false},
    {Method::get, "/giphy/search", &giphy::giphy_search, false, default_body_limit, false},
    {Method::post, "/voice/token", &voice::get_voice_token, false, default_body_limit, false},
    {Method::post, "/voice/screen-share-token", &voice::get_screen_share_token, false, default_body_limit, false},
    {Method::post, "/voice/preview-token", &voice::get_preview_token, false, default_body_limit, false},
    {Method::post, "/stream-presence", &stream_presence::create, false, default_body_limit, false},
    {Method::del, "/stream-presence", &stream_presence::remove, false, default_body_limit, false},
    {Method::get, "/servers/{server_id}/voice-states", &voice::get_voice_states, false, default_body_limit, false},
    {Method::post, "/servers/{server_id}/voice/move", &voice::move_voice_member, false, default_body_limit, false},
    {Method::get, "/ws", &ws::handler::ws_handler, false, default_body_limit, true},
    {Method::get, "/dms", &dms::list_dms, false, default_body_limit, false},
    {Method::post, "/dms", &dms::create_dm, false, default_body_limit, false},
    {Method::get, "/dms/requests", &dms::list_dm_requests, false, default_body_limit, false},
    {Method::get, "/dms/blocked", &dms::list_blocked_dms, false, default_body_limit, false},
    {Method::post, "/dms/{dm_id}/accept", &dms::accept_dm_request, false, default_body_limit, false},
    {Method::post, "/dms/{dm_id}/report-spam", &dms::report_dm_spam, false, default_body_limit, false},
    {Method::post, "/dms/{dm_id}/unblock", &dms::unblock_dm, false, default_body_limit, false},
    {Method::post, "/dms/{dm_id}/bot-message", &dms::bot_message, false, default_body_limit, false},
    {Method::get, "/friends", &friends::list_friends, false, default_body_limit, false},
    {Method::get, "/friends/pending", &friends::list_pending, false, default_body_limit, false},
    {Method::get, "/friends/outgoing", &friends::list_outgoing, false, default_body_limit, false},
    {Method::post, "/friends/request", &friends::send_request, false, default_body_limit, false},
    {Method::post, "/friends/{user_id}/accept", &friends::accept_request, false, default_body_limit, false},
    {Method::post, "/friends/{user_id}/reject", &friends::reject_request, false, default_body_limit, false},
    {Method::del, "/friends/{user_id}", &friends::remove_friend, false, default_body_limit, false},
    {Method::get, "/servers/{id}/soundboard", &soundboard::list_sounds, false, soundboard_body_limit, false},
    {Method::post, "/servers/{id}/soundboard", &soundboard::create_sound, false, soundboard_body_limit, false},
    {Method::patch, "/soundboard/{sound_id}", &soundboard::update_sound, false, default_body_limit, false},
    {Method::del, "/soundboard/{sound_id}", &soundboard::delete_sound, false, default_body_limit, false},
    {Method::get, "/soundboard/{sound_id}/audio", &soundboard::download_audio, false, default_body_limit, false},
    {Method::get, "/servers/{id}/events", &events::list_events, false, default_body_limit, false},
    {Method::post, "/servers/{id}/events", &events::create_event, false, default_body_limit, false},
    {Method::get, "/events/{event_id}", &events::get_event, false, default_body_limit, false},
    {Method::patch, "/events/{event_id}", &events::update_event, false, default_body_limit, false},
    {Method::del, "/events/{event_id}", &events::delete_event, false, default_body_limit, false},
    {Method::put, "/events/{event_id}/rsvp", &events::set_rsvp, false, default_body_limit, false},
    {Method::del, "/events/{event_id}/rsvp", &events::clear_rsvp, false, default_body_limit, false},
    {Method::get, "/users/me/badges", &badges::my_badges, false, default_body_limit, false},
    {Method::get, "/users/{user_id}/badges", &badges::user_badges_public, false, default_body_limit, false},
};

}  // namespace

std::span<const http::RouteSpec> route_table() { return table; }

}  // namespace tovik::routes

/*
 * Joins the route groups' rows into one table and supplies two scopes that hold a pooled database
 * connection around a piece of work. The table is built on the first call and kept until the
 * process ends. The two scopes differ in what happens when no connection is free: one waits for
 * its turn, the other reports that the work was not run. Both run the work without a connection
 * when the state has no pool.
 */
#include "server/app/route_table.hpp"

#include <vector>

#include "server/base/app_state.hpp"
#include "server/db/pool.hpp"

#include "server/gateway/upgrade.hpp"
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
#include "server/routes/images.hpp"
#include "server/routes/invites.hpp"
#include "server/routes/link_preview.hpp"
#include "server/routes/members.hpp"
#include "server/routes/messages.hpp"
#include "server/routes/oauth.hpp"
#include "server/routes/polls.hpp"
#include "server/routes/reactions.hpp"
#include "server/routes/read_markers.hpp"
#include "server/routes/reports.hpp"
#include "server/routes/roles.hpp"
#include "server/routes/layout.hpp"
#include "server/routes/servers.hpp"
#include "server/routes/soundboard.hpp"
#include "server/routes/stream_presence.hpp"
#include "server/routes/two_factor.hpp"
#include "server/routes/update_proxy.hpp"
#include "server/routes/user_settings.hpp"
#include "server/routes/voice.hpp"

namespace tovik::routes {

std::span<const http::Route> route_table() {
  // A function-local static is initialised once, even when several threads call at the same time.
  // The vector is const afterwards, so spans handed out earlier stay valid.
  static const std::vector<http::Route> table = [] {
    // A group's rows reach the table only by being listed here, and they keep this order.
    const std::span<const http::Route> groups[] = {
        diagnostics::routes(),
        update_proxy::routes(),
        auth_routes::routes(),
        oauth::routes(),
        two_factor::routes(),
        admin::routes(),
        user_settings::routes(),
        servers::routes(),
        layout::routes(),
        members::routes(),
        invites::routes(),
        roles::routes(),
        categories::routes(),
        channels::routes(),
        messages::routes(),
        reactions::routes(),
        polls::routes(),
        attachments::routes(),
        images::routes(),
        ai::routes(),
        reports::routes(),
        read_markers::routes(),
        link_preview::routes(),
        giphy::routes(),
        voice_routes::routes(),
        stream_presence::routes(),
        gateway::routes(),
        dms::routes(),
        friends::routes(),
        soundboard::routes(),
        event_routes::routes(),
        badge_routes::routes(),
    };
    std::vector<http::Route> rows;
    // Copies the rows themselves; `group` is only a view of them.
    for (auto group : groups) rows.insert(rows.end(), group.begin(), group.end());
    return rows;
  }();
  return table;
}

http::Response with_one_connection(const AppState& state, const std::function<http::Response()>& work) {
  if (!state.db) return work();
  // Has to be a named local: it lives until work() has produced the response, whereas a temporary
  // would end before the work began.
  db::SharedConnection shared(*state.db);
  return work();
}

bool with_free_connection(const AppState& state, const std::function<void()>& work) {
  // The answer tells whether the work ran, so having no pool still counts as true.
  if (!state.db) {
    work();
    return true;
  }
  db::SharedConnection shared(*state.db, db::SharedConnection::WithoutWaiting{});
  // On false the work has not been started, so the caller can run it elsewhere without doing
  // anything twice.
  if (!shared.ready()) return false;
  work();
  return true;
}

}  // namespace tovik::routes

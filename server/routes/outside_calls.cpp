/*
 * Gives the request's database connection back only once a turn is granted; a refused caller gets
 * the refusal with the connection untouched.
 */
#include "server/routes/outside_calls.hpp"

#include "server/db/pool.hpp"

namespace tovik::routes {

std::expected<OutsideCalls::Turn, Refusal> begin_outside_call(const AppState& state, OutsideCall kind,
                                                              std::string_view caller) {
  auto turn = state.outside_calls->try_enter(kind, caller);
  if (turn) db::SharedConnection::give_back_while_unused();
  return turn;
}

}  // namespace tovik::routes

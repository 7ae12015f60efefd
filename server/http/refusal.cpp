#include "server/http/refusal.hpp"

namespace tovik::http {

unsigned refusal_status(Refusal::Kind kind) {
  switch (kind) {
    case Refusal::Kind::invalid: return 400;
    case Refusal::Kind::forbidden: return 403;
    case Refusal::Kind::not_found: return 404;
    case Refusal::Kind::failed: return 500;
  }
  return 500;
}

Response refusal_response(const Refusal& refusal) {
  return json_error(refusal_status(refusal.kind), refusal.text);
}

}  // namespace tovik::http

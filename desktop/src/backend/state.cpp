#include "backend/state.h"

namespace norvu::backend {

SupervisionState& supervision_state() {
  static SupervisionState state;
  return state;
}

}  // namespace norvu::backend

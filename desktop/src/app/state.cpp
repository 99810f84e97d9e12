#include "app/state.h"

namespace norvu::app {

AppState& app_state() {
  static AppState state;
  return state;
}

}  // namespace norvu::app

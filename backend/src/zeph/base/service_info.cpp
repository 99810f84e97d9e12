#include "zeph/base/service_info.h"

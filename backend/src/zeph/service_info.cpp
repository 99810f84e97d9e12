#include "zeph/service_info.h"

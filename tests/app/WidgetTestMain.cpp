#include "app/WidgetTestMain.h"

namespace {
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new quorvel::testing::WidgetEnvironment);
}

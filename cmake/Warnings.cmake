# Common warnings for the project's own targets.
add_library(norvu_warnings INTERFACE)
target_compile_options(norvu_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)

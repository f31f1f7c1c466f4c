# The project's libraries, one per folder, in dependency order.

tovu_library(tovu_base base)

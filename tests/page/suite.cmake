# The page tests: the real App component under Vitest in a simulated document, against a stand-in
# for the page's door to the core. They need the page's packages (ui/node_modules, scripts/setup).
find_program(TOLVAREN_NODE node REQUIRED)
add_test(NAME page_vitest
         COMMAND ${TOLVAREN_NODE} ${CMAKE_SOURCE_DIR}/ui/node_modules/vitest/vitest.mjs run
                 --config tests/vitest.config.js
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
set_tests_properties(page_vitest PROPERTIES LABELS page TIMEOUT 180 ENVIRONMENT "CI=1;NO_COLOR=1")

# The page's lint (ui/eslint.config.js): any error or warning fails it.
add_test(NAME page_lint
         COMMAND ${TOLVAREN_NODE} ${CMAKE_SOURCE_DIR}/ui/node_modules/eslint/bin/eslint.js --max-warnings 0 .
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
set_tests_properties(page_lint PROPERTIES LABELS page TIMEOUT 180 ENVIRONMENT "NO_COLOR=1")

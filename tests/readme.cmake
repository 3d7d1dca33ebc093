# The README's examples, run as it writes them and held against the output it
# shows. Plain native builds only: the samples show what those tools print.
if(NOT CMAKE_CROSSCOMPILING AND NOT ORVANE_SANITIZE)
  add_test(NAME readme_samples
    COMMAND /usr/bin/python3 -B ${PROJECT_SOURCE_DIR}/scripts/readme-check.py ${CMAKE_BINARY_DIR})
  set_tests_properties(readme_samples PROPERTIES TIMEOUT 300)
endif()

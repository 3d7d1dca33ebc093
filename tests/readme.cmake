# The examples of the README and of every doc in docs/, run as they are written,
# in the order readme-check.py lists the files, and held against the output
# they show; and the matcher that check relies on. Plain native builds only:
# the samples show what those tools print.
if(NOT CMAKE_CROSSCOMPILING AND NOT ORVANE_SANITIZE)
  add_test(NAME readme_check_matcher
    COMMAND /usr/bin/python3 -B ${CMAKE_CURRENT_SOURCE_DIR}/readme_check_test.py)
  add_test(NAME readme_samples
    COMMAND /usr/bin/python3 -B ${PROJECT_SOURCE_DIR}/scripts/readme-check.py ${CMAKE_BINARY_DIR})
  set_tests_properties(readme_samples PROPERTIES TIMEOUT 300)
endif()

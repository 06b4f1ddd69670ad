# What this machine lends the tests at once, as a CTest resources file written at configure
# time; ctest then starts a test only while its RESOURCE_GROUPS fit beside the tests
# already running, however many jobs it was given. Two resources:
#   cpu     quarters of a core: a JVM that mostly waits out the kill's pause takes one, a test
#           that computes all along, or whose timing matters, a whole core or more;
#   memory  MiB, three quarters of the machine's (or of the cgroup's limit, if lower).
# TARNVIK_TEST_CORES and TARNVIK_TEST_MEMORY_MIB override what is found.

set(TARNVIK_TEST_CORES "" CACHE STRING "Cores the tests may use at once (empty: those of this process)")
set(TARNVIK_TEST_MEMORY_MIB "" CACHE STRING "MiB of memory the tests may use at once (empty: 3/4 of the machine's)")

# Writes the resources file and makes ctest read it in `directory`'s test files. The slots are
# at least the largest claims noted (tarnvik_note_claim): a test that claims more than there is
# would not run at all.
function(tarnvik_test_resources directory)
  get_property(least_cpu GLOBAL PROPERTY TARNVIK_LARGEST_CLAIM_cpu)
  get_property(least_memory GLOBAL PROPERTY TARNVIK_LARGEST_CLAIM_memory)
  set(cores "${TARNVIK_TEST_CORES}")
  if(NOT cores)
    # nproc counts the cores this process may run on (taskset, cpusets); the host's count
    # does not.
    execute_process(COMMAND nproc OUTPUT_VARIABLE cores OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed ERROR_QUIET)
    if(failed OR NOT cores MATCHES "^[0-9]+$")
      cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
    endif()
  endif()
  math(EXPR cpu "4 * ${cores}")
  if(least_cpu AND cpu LESS least_cpu)
    set(cpu ${least_cpu})
  endif()

  set(memory "${TARNVIK_TEST_MEMORY_MIB}")
  if(NOT memory)
    cmake_host_system_information(RESULT total QUERY TOTAL_PHYSICAL_MEMORY)
    foreach(limit_file /sys/fs/cgroup/memory.max /sys/fs/cgroup/memory/memory.limit_in_bytes)
      if(EXISTS "${limit_file}")
        file(READ "${limit_file}" limit)
        string(STRIP "${limit}" limit)
        # Unlimited is "max", or a number far beyond what math() takes.
        if(limit MATCHES "^[0-9]+$" AND limit LESS 1099511627776)
          math(EXPR limit "${limit} / 1048576")
          if(limit LESS total)
            set(total ${limit})
          endif()
        endif()
      endif()
    endforeach()
    math(EXPR memory "${total} * 3 / 4")
  endif()
  if(least_memory AND memory LESS least_memory)
    set(memory ${least_memory})
  endif()

  set(resources_file "${CMAKE_BINARY_DIR}/tarnvik-test-resources.json")
  file(WRITE "${resources_file}" "{
  \"version\": {\"major\": 1, \"minor\": 0},
  \"local\": [
    {
      \"cpu\": [{\"id\": \"0\", \"slots\": ${cpu}}],
      \"memory\": [{\"id\": \"0\", \"slots\": ${memory}}]
    }
  ]
}
")
  set(include "${CMAKE_BINARY_DIR}/tarnvik-test-resources.cmake")
  file(WRITE "${include}" "set(CTEST_RESOURCE_SPEC_FILE \"${resources_file}\")\n")
  set_property(DIRECTORY "${directory}" APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
  message(STATUS "Tests run side by side within ${cores} cores (${cpu} cpu slots) and ${memory} MiB")
endfunction()

# Notes a RESOURCE_GROUPS text such as "cpu:4,memory:512", so that the resources file has room
# for the largest claim of each resource.
function(tarnvik_note_claim groups)
  string(REPLACE "," ";" items "${groups}")
  foreach(item IN LISTS items)
    if(item MATCHES "^([a-z_][a-z0-9_]*):([0-9]+)$")
      get_property(largest GLOBAL PROPERTY "TARNVIK_LARGEST_CLAIM_${CMAKE_MATCH_1}")
      if(NOT largest OR largest LESS CMAKE_MATCH_2)
        set_property(GLOBAL PROPERTY "TARNVIK_LARGEST_CLAIM_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
      endif()
    endif()
  endforeach()
endfunction()

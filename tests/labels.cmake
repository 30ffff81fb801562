# Labels that scripts choose test runs by (ctest -L / -LE). CTest reads this
# after the tests that gtest_discover_tests found in orvel_test_binaries.
#   threads  exercises threads: scripts/test runs it under ThreadSanitizer
#   foreign  runs against an agent of another architecture (scripts/check-foreign)
#   timing   holds a schedule that a sanitized or emulated agent cannot keep
#   volume   moves data in amounts that the sanitizer makes too slow
#   fill     must fill the socket buffers within the 20 s in which the kernel
#            gives up a server that stopped reading: an agent under a
#            sanitizer on a busy machine writes too slowly for that
#   long     waits out a minute or more of the agent's own timers. It starts
#            first (COST): CTest would otherwise start it where its binary
#            lists it, and a run of several at once would end with it alone.
#            The foreign runs leave it out: what it waits for is the same
#            arithmetic on every architecture, and the unit tests check it
# An entry is a suite ("Suite", with its prefix when instantiated) or a test
# ("Suite.Test", with all its parameters, or one of them: "Suite.Test/Name").
# An entry that names no test stops CTest: a renamed test cannot silently
# leave a run.
set(orvel_label_threads
    NameLookupsTest
    WebSocketTest
    WebSocketPythonPeerTest
    Transports/WebSocketTransportTest
    ChannelTest
    SimVantleServerTest
    ReportingTest
    StartupTest
    SimTest
    Faults/FaultTest
    States/ShutdownTest
    WatchdogTest
    Watchdog/WatchdogReadyTest
    ServiceTest)
set(orvel_label_foreign
    StartupTest
    ReportingTest)
set(orvel_label_timing
    ReportingTest.SlowIterationHoldsOneTickAndKeepsTheSchedule
    SimTest.RouterSwitchesShowInTheSamples)
set(orvel_label_volume
    Transports/WebSocketTransportTest.LargeMessageArrivesIntact
    Transports/WebSocketTransportTest.HugeMessageIsDiscardedWithoutBeingHeld
    Faults/FaultTest.SamplesFlowAgainWithoutLeaksAndSigtermEndsPromptly/ServerStopsReadingThenSigterm)
set(orvel_label_fill
    Faults/FaultTest.SamplesFlowAgainWithoutLeaksAndSigtermEndsPromptly/ServerStopsReadingThenSigterm)
set(orvel_label_long
    ReportingTest.ChangedPasswordIsTriedOnceAMinuteAndSaidOnce
    ClockTest.AClockSetForwardThenBackKeepsTheScheduleAndTheChannel
    HealthTest.AStoppedProcessFailsAliveWithinItsBound
    WaitingModeTest.ARefusedPasswordIsTriedOnceAMinuteAndReportedByHealth)

set(orvel_all_discovered TRUE)
set(orvel_tests "")
foreach(binary IN LISTS orvel_test_binaries)
  if(DEFINED ${binary}_TESTS)
    list(APPEND orvel_tests ${${binary}_TESTS})
  else()
    # Not built yet: CTest lists it as <binary>_NOT_BUILT.
    set(orvel_all_discovered FALSE)
  endif()
endforeach()

foreach(label IN ITEMS threads foreign timing volume fill long)
  foreach(entry IN LISTS orvel_label_${label})
    set(found FALSE)
    foreach(test IN LISTS orvel_tests)
      string(FIND "${test}" "${entry}." at_suite)
      string(FIND "${test}" "${entry}/" at_param)
      if(test STREQUAL entry OR at_suite EQUAL 0 OR at_param EQUAL 0)
        list(APPEND "orvel_labels_${test}" ${label})
        set(found TRUE)
      endif()
    endforeach()
    # While a binary is not built, its tests cannot be told from renamed ones.
    if(NOT found AND orvel_all_discovered)
      message(FATAL_ERROR "tests/labels.cmake: no test is named ${entry} (label ${label})")
    endif()
  endforeach()
endforeach()

foreach(test IN LISTS orvel_tests)
  if(DEFINED "orvel_labels_${test}")
    set_tests_properties("${test}" PROPERTIES LABELS "${orvel_labels_${test}}")
    list(FIND "orvel_labels_${test}" long at_long)
    if(NOT at_long EQUAL -1)
      set_tests_properties("${test}" PROPERTIES COST 1000)
    endif()
  endif()
endforeach()

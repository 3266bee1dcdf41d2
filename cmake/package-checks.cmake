# Run by CPack on the packages it made, after reproducible.cmake:
# scripts/package-checks.sh checks them as a user meets them, and that every
# program in them is one whose tests passed in this tree.
execute_process(COMMAND bash ${CPACK_VELKOR_SOURCE_DIR}/scripts/package-checks.sh
                        ${CPACK_PACKAGE_VERSION} ${CPACK_VELKOR_RECORD}
                        ${CPACK_PACKAGE_FILES}
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "scripts/package-checks.sh refused the packages")
endif()

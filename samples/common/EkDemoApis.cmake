# Which SDK parts the demos can use: a part counts once one of its sources defines its entry
# point, so the demos build (without that part) while it is still on its way.
function(ek_demo_find_api var lib regex)
    set(found OFF)
    file(GLOB_RECURSE sources ${PROJECT_SOURCE_DIR}/src/${lib}/*.cpp)
    foreach(f ${sources})
        file(STRINGS ${f} hit REGEX "${regex}" LIMIT_COUNT 1)
        if(hit)
            set(found ON)
            break()
        endif()
    endforeach()
    set(${var} ${found} PARENT_SCOPE)
endfunction()

ek_demo_find_api(EK_DEMO_HAVE_AVT video_sdk "^int ek_avt_init\\(")
ek_demo_find_api(EK_DEMO_HAVE_CS cloud_storage "^int ek_cs_init\\(")
message(STATUS "demos: AV transport ${EK_DEMO_HAVE_AVT}, cloud storage ${EK_DEMO_HAVE_CS}")

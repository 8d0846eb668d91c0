# Sourced by the run and test scripts: configures a build folder with the
# compiler and generator of this machine and the options given, so a folder
# always builds what its script asks for, whatever an earlier run cached.
#   kelvo_configure BUILD-FOLDER [-DOPTION=VALUE ...]

kelvo_configure() {
    kelvo_build=$1
    shift
    # clang also builds the fuzz targets; g++ builds everything else as well.
    if command -v clang++ >/dev/null 2>&1; then
        kelvo_cc=$(command -v clang)
        kelvo_cxx=$(command -v clang++)
    else
        kelvo_cc=$(command -v gcc)
        kelvo_cxx=$(command -v g++)
    fi
    if command -v ninja >/dev/null 2>&1; then
        kelvo_generator=Ninja
    else
        kelvo_generator="Unix Makefiles"
    fi
    # A cache made with another compiler or generator cannot be changed in
    # place: start that folder again.
    if [ -f "$kelvo_build/CMakeCache.txt" ]; then
        cached_cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$kelvo_build/CMakeCache.txt")
        cached_generator=$(sed -n 's/^CMAKE_GENERATOR:[A-Z]*=//p' "$kelvo_build/CMakeCache.txt")
        if [ "$cached_cxx" != "$kelvo_cxx" ] || [ "$cached_generator" != "$kelvo_generator" ]; then
            echo "configure: $kelvo_build was made with $cached_cxx ($cached_generator); starting it again"
            rm -rf "$kelvo_build"
        fi
    fi
    cmake -S "$here" -B "$kelvo_build" -G "$kelvo_generator" \
        -DCMAKE_C_COMPILER="$kelvo_cc" -DCMAKE_CXX_COMPILER="$kelvo_cxx" "$@"
}

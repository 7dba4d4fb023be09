/*
 * Hands the process arguments to the library's entry point unchanged.
 */
#include "app/entry.hpp"

int main(int argc, char** argv)
{
    return tavrin_vazi_lib::run(argc, argv);
}

#pragma once

namespace tavrin_vazi_lib::persistence {

/// The state-database handle; registered as a shared state object by the setup step once
/// the database has opened.
class StateDb;

}

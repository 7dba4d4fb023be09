#pragma once

namespace tavrin_vazi_lib {

/// Initialises the TLS library once for the process, for every later TLS connection.
/// Later calls keep the first initialisation.
void install_default_tls_provider();

}

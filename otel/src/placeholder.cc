// Replaced by the metrics SDK.

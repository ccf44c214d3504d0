registry.register(Box::new(plugins::dazu::DazuPlugin::new()));
fn name(&self) -> &str { "dazu" }

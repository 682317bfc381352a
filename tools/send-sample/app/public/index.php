<?php
// Front controller of the sample shop whose requests tools/send-sample imitates.
require __DIR__ . '/../src/bootstrap.php';

use App\CheckoutController;

$container = App\bootstrap();
$route = parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);

if ($route === '/checkout') {
    $controller = $container->get(CheckoutController::class);
    echo $controller->submit($_POST);
    exit;
}
http_response_code(404);
